// The suite's count of what a process holds (the leak tests rest on it):
// exact for this process and for another one, blind to no handle above a run
// of freed ones, and safe to take while processes start and end around it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "handles.h"
#include "roles.h"

KT_ROLE(holdEvents)
{
    std::vector<HANDLE> events;
    char line[64];
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("ready\n");
    while (fgets(line, sizeof line, stdin)) {
        int n = 0;
        if (sscanf(line, "make %d", &n) == 1) {
            for (int i = 0; i < n; ++i)
                events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
            printf("made %d\n", n);
        } else if (strncmp(line, "free", 4) == 0) {
            for (HANDLE e : events)
                CloseHandle(e);
            events.clear();
            printf("freed\n");
        }
    }
    return 0;
}

KT_ROLE(endAtOnce) { return 5; }

namespace {

std::vector<HANDLE> makeEvents(int n)
{
    std::vector<HANDLE> events;
    for (int i = 0; i < n; ++i)
        events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    return events;
}

TEST(HandleCount, CountsThisProcesssHandlesByType)
{
    kt::HandleCount before = kt::countHandles(GetCurrentProcessId());
    ASSERT_GT(before.total, 0);
    std::vector<HANDLE> events = makeEvents(50);
    kt::HandleCount during = kt::countHandles(GetCurrentProcessId());
    for (HANDLE e : events)
        CloseHandle(e);
    kt::HandleCount after = kt::countHandles(GetCurrentProcessId());
    EXPECT_EQ(during.total, before.total + 50) << before.describe() << "\n" << during.describe();
    EXPECT_EQ(during.byType["Event"], before.byType["Event"] + 50) << during.describe();
    EXPECT_EQ(after.total, before.total) << after.describe();
}

TEST(HandleCount, CountsAnotherProcesssHandlesFromOutside)
{
    kt::Child holder;
    ASSERT_TRUE(holder.startRole("holdEvents"));
    ASSERT_TRUE(holder.waitOut("ready\n"));
    kt::HandleCount before = kt::countHandles(holder.pid());
    ASSERT_GT(before.total, 0) << "the process could not be reached";
    ASSERT_TRUE(holder.send("make 200\n"));
    ASSERT_TRUE(holder.waitOut("made 200\n"));
    kt::HandleCount during = kt::countHandles(holder.pid());
    ASSERT_TRUE(holder.send("free\n"));
    ASSERT_TRUE(holder.waitOut("freed\n"));
    kt::HandleCount after = kt::countHandles(holder.pid());
    EXPECT_EQ(during.total, before.total + 200) << before.describe() << "\n" << during.describe();
    EXPECT_EQ(during.byType["Event"], before.byType["Event"] + 200) << during.describe();
    EXPECT_EQ(after.total, before.total) << after.describe();
    holder.closeStdin();
    EXPECT_TRUE(holder.finish(20000));
}

// What a leak leaves when most of what it made has gone again.
TEST(HandleCount, AHandleAboveAThousandsFreedOnesIsCounted)
{
    kt::HandleCount before = kt::countHandles(GetCurrentProcessId());
    std::vector<HANDLE> events = makeEvents(3000);
    for (size_t i = 0; i + 1 < events.size(); ++i)
        CloseHandle(events[i]);
    kt::HandleCount during = kt::countHandles(GetCurrentProcessId());
    CloseHandle(events.back());
    EXPECT_EQ(during.total, before.total + 1) << before.describe() << "\n" << during.describe();
}

// The system's handle table, read while processes came and went, took the
// wineserver down within seconds, and every process of the prefix with it.
TEST(HandleCount, CountingWhileProcessesStartAndEndLeavesThePrefixWhole)
{
    kt::Child holder;
    ASSERT_TRUE(holder.startRole("holdEvents"));
    ASSERT_TRUE(holder.waitOut("ready\n"));
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::thread churn([&] {
        while (!stop) {
            kt::Child c;
            if (c.startRole("endAtOnce"))
                ++started;
            c.closeStdin();
            c.finish(20000);
        }
    });
    int rounds = 0;
    ULONGLONG until = GetTickCount64() + 10000;
    while (GetTickCount64() < until) {
        kt::countHandles(holder.pid());
        kt::countHandles(GetCurrentProcessId());
        ++rounds;
    }
    stop = true;
    churn.join();
    EXPECT_GT(started.load(), 5) << "processes started meanwhile";
    // The prefix still serves: a new process runs to its end.
    DWORD code = 0;
    kt::runToEnd(kt::selfPath(), {"--role", "endAtOnce"}, &code);
    EXPECT_EQ(code, 5u) << "after " << rounds << " counts beside " << started.load() << " processes";
    holder.closeStdin();
    EXPECT_TRUE(holder.finish(20000));
}

} // namespace

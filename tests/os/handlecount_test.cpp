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

namespace {

std::vector<HANDLE> makeEvents(int n)
{
    std::vector<HANDLE> events;
    for (int i = 0; i < n; ++i)
        events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    return events;
}

} // namespace

// Holds events for the count to see. It says "ready", then at each signal of
// the event named by its first argument takes its next step ("make" makes 200
// events, "free" closes them), and past its last step ends. Between steps it
// waits on that event, a wait that opens nothing: a read of its input would
// hold a handle of its own while it waited, which a count would see or not as
// the read had begun or not.
KT_ROLE(holdEvents)
{
    HANDLE next = args.empty() ? nullptr : OpenEventA(SYNCHRONIZE, FALSE, args[0].c_str());
    if (!next)
        return 2;
    std::vector<HANDLE> events;
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("ready\n");
    for (size_t step = 1;; ++step) {
        WaitForSingleObject(next, INFINITE);
        if (step == args.size())
            return 0;
        if (args[step] == "make") {
            events = makeEvents(200);
            printf("made 200\n");
        } else {
            for (HANDLE e : events)
                CloseHandle(e);
            events.clear();
            printf("freed\n");
        }
    }
}

KT_ROLE(endAtOnce) { return 5; }

// Opens the file PATH N times at once (the wineserver holds an open file for
// each) and says how many opened; status 1 when not all did.
KT_ROLE(openMany)
{
    const int n = atoi(args.at(1).c_str());
    std::vector<HANDLE> open;
    DWORD error = 0;
    for (int i = 0; i < n; ++i) {
        HANDLE h = CreateFileA(args.at(0).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            break;
        }
        open.push_back(h);
    }
    printf("opened %d of %d (error %lu)\n", static_cast<int>(open.size()), n, static_cast<unsigned long>(error));
    for (HANDLE h : open)
        CloseHandle(h);
    return static_cast<int>(open.size()) == n ? 0 : 1;
}

namespace {

// The role holdEvents, stepped on through its event.
class EventHolder {
public:
    EventHolder() = default;
    EventHolder(const EventHolder &) = delete;
    EventHolder &operator=(const EventHolder &) = delete;
    ~EventHolder()
    {
        if (mNext)
            CloseHandle(mNext);
    }

    // Starts the holder with its steps and waits until it is ready.
    bool start(const std::vector<std::string> &steps)
    {
        std::string name = "kt-holdEvents-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64());
        mNext = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
        std::vector<std::string> args{name};
        args.insert(args.end(), steps.begin(), steps.end());
        return mNext && mChild.startRole("holdEvents", args) && mChild.waitOut("ready\n");
    }
    // Lets the holder take its next step and waits for its word on it.
    bool step(const std::string &reply) { return SetEvent(mNext) && mChild.waitOut(reply); }
    // Lets the holder end, past its last step.
    bool finish() { return SetEvent(mNext) && mChild.finish(20000); }
    DWORD pid() const { return mChild.pid(); }

private:
    kt::Child mChild;
    HANDLE mNext = nullptr;
};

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
    EventHolder holder;
    ASSERT_TRUE(holder.start({"make", "free"}));
    kt::HandleCount before = kt::countHandles(holder.pid());
    ASSERT_GT(before.total, 0) << "the process could not be reached";
    ASSERT_TRUE(holder.step("made 200\n"));
    kt::HandleCount during = kt::countHandles(holder.pid());
    ASSERT_TRUE(holder.step("freed\n"));
    kt::HandleCount after = kt::countHandles(holder.pid());
    EXPECT_EQ(during.total, before.total + 200) << before.describe() << "\n" << during.describe();
    EXPECT_EQ(during.byType["Event"], before.byType["Event"] + 200) << during.describe();
    EXPECT_EQ(after.total, before.total) << after.describe();
    EXPECT_TRUE(holder.finish());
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
    EventHolder holder;
    ASSERT_TRUE(holder.start({}));
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::thread churn([&] {
        while (!stop) {
            if (kt::runRoleToEnd("endAtOnce", {}, nullptr, 20000).startError == 0)
                ++started;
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
    DWORD code = kt::runRoleToEnd("endAtOnce").code;
    EXPECT_EQ(code, 5u) << "after " << rounds << " counts beside " << started.load() << " processes";
    EXPECT_TRUE(holder.finish());
}

} // namespace

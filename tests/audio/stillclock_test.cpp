// The still clock in a real second process: the whole process suspended
// (every thread stopped, as a debugger does) shows as time it stood still;
// one of its threads held up alone does not.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/stillclock.h"
#include "child.h"
#include "roles.h"
#include "wait.h"

namespace {

int64_t stillMs(StillClock &clock)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return clock.stillTicks(now.QuadPart) * 1000 / frequency.QuadPart;
}

// Answers each line it reads: "hold MS" holds this thread up alone for MS;
// any other line asks how long the process has stood still, in ms.
KT_ROLE(still_clock)
{
    StillClock clock;
    if (!clock.start())
        return 2;
    printf("started\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "hold ", 5) == 0)
            Sleep(static_cast<DWORD>(atoi(line + 5)));
        printf("still %lld\n", static_cast<long long>(stillMs(clock)));
        fflush(stdout);
    }
    return 0;
}

using SuspendFn = LONG(NTAPI *)(HANDLE);

// Sends a line and returns the child's next answer.
long long ask(kt::Child &child, const std::string &line, int *answers)
{
    const std::string want = "still ";
    EXPECT_TRUE(child.send(line + "\n"));
    ++*answers;
    EXPECT_TRUE(kt::waitUntil([&] {
        std::string out = child.out();
        size_t n = 0;
        for (size_t at = out.find(want); at != std::string::npos; at = out.find(want, at + 1))
            ++n;
        return static_cast<int>(n) >= *answers && out.back() == '\n';
    }, 30000));
    std::string out = child.out();
    size_t at = out.rfind(want);
    return at == std::string::npos ? -1 : atoll(out.c_str() + at + want.size());
}

TEST(StillClock, TellsAProcessSuspendedWholeFromAThreadHeldUpAlone)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto suspend = reinterpret_cast<SuspendFn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtSuspendProcess")));
    auto resume = reinterpret_cast<SuspendFn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtResumeProcess")));
    ASSERT_TRUE(suspend && resume);

    kt::Child child;
    ASSERT_TRUE(child.startRole("still_clock"));
    ASSERT_TRUE(child.waitOut("started\n")) << child.err();
    int answers = 0;

    // The thread that answers is held up for 3 s: the rest runs on.
    long long afterHold = ask(child, "hold 3000", &answers);
    EXPECT_LT(afterHold, 1000) << "a thread held up alone is no stop of the process";

    HANDLE process = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, child.pid());
    ASSERT_NE(process, nullptr);
    const int64_t from = kt::nowMs();
    ASSERT_EQ(suspend(process), 0);
    Sleep(3000);
    const int64_t stoppedMs = kt::nowMs() - from;
    ASSERT_EQ(resume(process), 0);
    CloseHandle(process);

    long long afterStop = ask(child, "ask", &answers);
    EXPECT_GE(afterStop - afterHold, stoppedMs - 1000) << "stopped for " << stoppedMs << " ms";
    EXPECT_LE(afterStop - afterHold, stoppedMs + 1000) << "stopped for " << stoppedMs << " ms";

    child.closeStdin();
    ASSERT_TRUE(child.finish(20000));
}

} // namespace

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
    int64_t tick = 0, frequency = 1, still = 0;
    clock.read(&tick, &frequency, &still);
    return still * 1000 / frequency;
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
    kt::Child child;
    ASSERT_TRUE(child.startRole("still_clock"));
    ASSERT_TRUE(child.waitOut("started\n")) << child.err();
    int answers = 0;

    // The thread that answers is held up for 3 s: the rest runs on.
    long long afterHold = ask(child, "hold 3000", &answers);
    EXPECT_LT(afterHold, 2000) << "a thread held up alone is no stop of the process";

    // The stop lasted at least from the suspend's return to the resume's
    // call, and at most from the suspend's call to the resume's return.
    const int64_t beforeSuspend = kt::nowMs();
    ASSERT_TRUE(child.suspendWhole());
    const int64_t suspended = kt::nowMs();
    Sleep(3000);
    const int64_t beforeResume = kt::nowMs();
    ASSERT_TRUE(child.resumeWhole());
    const int64_t resumed = kt::nowMs();

    long long afterStop = ask(child, "ask", &answers);
    // Less the beat the gap replaced, give or take one beat; and at most
    // what a busy machine adds before the child answers.
    const long long beat = StillClock::kBeatMs;
    EXPECT_GE(afterStop - afterHold, beforeResume - suspended - 2 * beat);
    EXPECT_LE(afterStop - afterHold, resumed - beforeSuspend + 2000);

    child.closeStdin();
    ASSERT_TRUE(child.finish(20000));
}

} // namespace

// A crash ends a test program at once, its exit status the exception code,
// and the harness says which program crashed and where: the prefixes have no
// crash debugger (which would print a register dump and could hold the
// test's pipes until the suite's time limit), and every test program reports
// an unhandled exception itself. A program still running at its test's bound
// is ended with everything it started, so that no such holder keeps the test
// past it. The crashing program is the helper crasher.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "child.h"
#include "roles.h"

// Stays up until ended.
KT_ROLE(stay)
{
    for (;;)
        Sleep(INFINITE);
}

// Starts `stay`, none of its own handles passed on, prints its id, and ends:
// what stays has a parent id whose process is gone, as Wine's own services do.
KT_ROLE(leave)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    std::string self = kt::selfPath();
    std::string cmd = kt::quoteArg(self) + " --role stay";
    if (!CreateProcessA(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
        return 2;
    printf("left %lu from %lu\n", pi.dwProcessId, GetCurrentProcessId());
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

namespace {

DWORD WINAPI doNothing(void *) { return 0; }

// The id the next thread here is given: one started and ended at once.
DWORD nextThreadId()
{
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, doNothing, nullptr, 0, &id);
    if (!thread)
        return 0;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return id;
}

// Starts the role `stay` in `child` as the process that is given the id `pid`
// again. Wine gives the ids of threads and processes that have gone again in
// the order they went, once enough have: threads started and ended here walk
// that order until they come to the id before `pid`, and the child started
// then is given `pid`, unless another process took it first (then it tries
// again). Null when that did not happen within `boundMs`.
std::unique_ptr<kt::Child> startAs(DWORD pid, int boundMs)
{
    ULONGLONG until = GetTickCount64() + boundMs;
    DWORD last = 0, before = 0;
    while (GetTickCount64() < until) {
        DWORD id = nextThreadId();
        if (id == 0)
            return nullptr;
        if (id == pid) {
            before = last;
        } else if (before != 0 && id == before) {
            auto attempt = std::make_unique<kt::Child>();
            if (!attempt->startRole("stay"))
                return nullptr;
            if (attempt->pid() == pid)
                return attempt;
            id = 0;
        }
        last = id;
    }
    return nullptr;
}

// Far below the suite's limit, far above a crash's end (well under a second),
// and above the bound of crasher's own wait for its helper role (see
// crasher.cpp), so that crasher reports that one itself.
constexpr int kEndsWithinMs = 30000;

// Runs crasher with one of its tests; *tookMs: how long until it had ended
// (or the bound had passed). Once the bound has passed, crasher and all it
// started (a crash debugger, say) are ended: the test fails then, saying so,
// and does not wait for them.
kt::Finished runCrasher(const std::string &test, ULONGLONG *tookMs)
{
    kt::Child child;
    ULONGLONG started = GetTickCount64();
    if (child.start(kt::binPath("crasher.exe"), {"--gtest_filter=" + test}))
        child.closeStdin();
    kt::Finished r = kt::awaitEnd(child, kEndsWithinMs);
    *tookMs = GetTickCount64() - started;
    return r;
}

// Why a run of crasher that did not end failed.
std::string notEnded(const kt::Finished &r, ULONGLONG tookMs)
{
    return "crasher.exe had not ended " + std::to_string(kEndsWithinMs) + " ms after its start (a crash debugger?); " +
           (r.endedAtBound.empty() ? std::string("nothing of it was running any more")
                                   : "ended then: " + r.endedAtBound) +
           " (" + std::to_string(tookMs) + " ms in all); it had printed:\n" + r.out + r.err;
}

TEST(CrashReport, ATestThatCrashesEndsAtOnceWithTheExceptionCodeAndIsNamed)
{
    ULONGLONG tookMs = 0;
    kt::Finished r = runCrasher("Crash.WritesThroughANullPointer", &tookMs);
    ASSERT_TRUE(r.ended) << notEnded(r, tookMs);
    EXPECT_EQ(r.code, (DWORD)EXCEPTION_ACCESS_VIOLATION) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("Register dump:"), std::string::npos) << "a crash debugger ran:\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[ RUN      ] Crash.WritesThroughANullPointer\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("crasher.exe crashed in the test Crash.WritesThroughANullPointer: exception 0xC0000005 "
                         "(access violation) at address "),
              std::string::npos)
        << r.err;
}

TEST(CrashReport, AHelperRoleThatCrashesIsNamedInTheFailureOfItsTest)
{
    ULONGLONG tookMs = 0;
    kt::Finished r = runCrasher("Crash.ItsHelperRoleWritesThroughANullPointer", &tookMs);
    ASSERT_TRUE(r.ended) << notEnded(r, tookMs);
    EXPECT_EQ(r.code, 1u) << "the test fails; its program does not crash\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("Register dump:"), std::string::npos) << "a crash debugger ran:\n" << r.out;
    EXPECT_NE(r.out.find("role crash crashed: exception 0xC0000005 (access violation); it printed:"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("crasher.exe crashed in its helper role crash: exception 0xC0000005 (access violation) "
                         "at address "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[  FAILED  ] Crash.ItsHelperRoleWritesThroughANullPointer"), std::string::npos) << r.out;
}

TEST(CrashReport, AProgramStillRunningAtItsBoundIsEndedWithEverythingItStarted)
{
    kt::Child child;
    ASSERT_TRUE(
        child.start(kt::binPath("crasher.exe"), {"--gtest_filter=Hang.StartsAHelperThatHoldsItsStreamsAndNeverEnds"}))
        << "error " << child.startError();
    child.closeStdin();
    ASSERT_TRUE(child.waitOut("helper started\n", 60000)) << child.out() << child.err();
    // It does not end by itself.
    EXPECT_FALSE(child.finish(2000)) << child.out() << child.err();
    std::string ended = child.endAll();
    // The program and the helper, which holds the program's streams.
    size_t first = ended.find("crasher.exe (pid ");
    EXPECT_TRUE(first != std::string::npos && ended.find("crasher.exe (pid ", first + 1) != std::string::npos)
        << "ended: \"" << ended << "\"";
    // With both gone, the streams end at once.
    DWORD code = 0;
    EXPECT_TRUE(child.finish(10000, &code)) << "the streams were still open after those were ended: " << ended;
    EXPECT_EQ(code, 9u);
}

// A process whose parent id has passed to the child, but which began before
// it, is not the child's: ending all the child started leaves it running.
TEST(CrashReport, EndingAllAChildStartedLeavesAProcessThatOnlyHasItsIdAsParent)
{
    unsigned long orphan = 0, gone = 0;
    kt::Finished left = kt::runRoleToEnd("leave", {}, nullptr, 30000);
    ASSERT_TRUE(left.ended) << left.out << left.err;
    ASSERT_EQ(left.code, 0u) << left.err;
    ASSERT_EQ(sscanf(left.out.c_str(), "left %lu from %lu", &orphan, &gone), 2) << left.out;
    HANDLE stays = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (DWORD)orphan);
    ASSERT_NE(stays, nullptr) << "error " << GetLastError();

    std::unique_ptr<kt::Child> child = startAs((DWORD)gone, 60000);
    bool given = child != nullptr;
    std::string ended = given ? child->endAll() : std::string();
    bool stillRuns = WaitForSingleObject(stays, 0) == WAIT_TIMEOUT;
    TerminateProcess(stays, 0);
    WaitForSingleObject(stays, 10000);
    CloseHandle(stays);
    if (!given)
        GTEST_SKIP() << "no child was given the id " << gone << " again within 60 s";
    EXPECT_TRUE(stillRuns) << "ended: " << ended;
    EXPECT_EQ(ended, "crash_test.exe (pid " + std::to_string(gone) + ")");
}

} // namespace

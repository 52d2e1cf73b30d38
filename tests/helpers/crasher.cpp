// Crashes on purpose, for crash_test: a test program of the suite's harness
// whose test crashes, one whose helper role crashes, and one that never ends
// while a helper it started holds its streams (as a crash debugger does). Its
// tests are not tests of the suite; crash_test runs them and reads what the
// harness said.
#include <gtest/gtest.h>

#include <cstdio>

#include "child.h"
#include "report.h"
#include "roles.h"

namespace {

// Through a pointer the compiler cannot see is null: a real access violation,
// not a trap instruction put in its place.
void writeThroughNull()
{
    volatile int *volatile target = nullptr;
    *target = 1;
}

} // namespace

KT_ROLE(crash)
{
    writeThroughNull();
    return 0;
}

// Stays up with the standard streams it was given, as a crash debugger that
// does not end holds those of the program that crashed.
KT_ROLE(hold)
{
    for (;;)
        Sleep(INFINITE);
}

TEST(Crash, WritesThroughANullPointer)
{
    writeThroughNull();
}

TEST(Crash, ItsHelperRoleWritesThroughANullPointer)
{
    std::string out;
    // Well below crash_test's bound for this program.
    EXPECT_TRUE(kt::runReport("crash", {}, nullptr, &out, 10000));
}

TEST(Hang, StartsAHelperThatHoldsItsStreamsAndNeverEnds)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string self = kt::selfPath();
    std::string cmd = kt::quoteArg(self) + " --role hold";
    ASSERT_TRUE(CreateProcessA(self.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        << "error " << GetLastError();
    printf("helper started\n");
    fflush(stdout);
    for (;;)
        Sleep(INFINITE);
}

// The entry of every test program: a helper role when asked for one, else the tests.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "roles.h"

namespace kt {

namespace {
std::map<std::string, RoleFn> &roles()
{
    static std::map<std::string, RoleFn> table;
    return table;
}

// The role this process runs, if any, for the crash report.
const char *gRole = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER gEarlierFilter = nullptr;

// Says which program crashed, with what, and in which test or role: Wine's
// own line names none of them. Then Wine ends the process (the prefixes have
// no crash debugger), its exit status the exception code. Written with no
// allocation: the crash may have left the heap broken.
LONG WINAPI reportCrash(EXCEPTION_POINTERS *info)
{
    char program[MAX_PATH] = "?";
    DWORD n = GetModuleFileNameA(nullptr, program, sizeof program);
    const char *name = program;
    for (DWORD i = 0; i < n; ++i) {
        if (program[i] == '\\' || program[i] == '/')
            name = program + i + 1;
    }
    char where[512];
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    if (gRole)
        snprintf(where, sizeof where, "in its helper role %s", gRole);
    else if (test)
        snprintf(where, sizeof where, "in the test %s.%s", test->test_suite_name(), test->name());
    else
        snprintf(where, sizeof where, "outside any test");
    DWORD code = info->ExceptionRecord->ExceptionCode;
    char line[1024];
    snprintf(line, sizeof line, "\n%s crashed %s: exception 0x%08lX%s at address %p\n", name, where,
             (unsigned long)code, crashName(code), info->ExceptionRecord->ExceptionAddress);
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)strlen(line), &put, nullptr);
    return gEarlierFilter ? gEarlierFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// A test that has not ended this long after its start is ended here, naming
// itself, well before CTest's own limit ends the program without a word.
constexpr DWORD kTestBoundMs = 240000;

// Set at each test's start and end, with the running test's name; the
// watchdog ends the program when one test outlives its bound. It reads
// nothing of the test framework's, whose locks a stuck test may hold.
volatile LONG gTestSerial = 0;
char gTestName[512];

DWORD WINAPI watchTests(void *started)
{
    SetEvent(started);
    LONG seen = -1;
    DWORD since = GetTickCount();
    for (;;) {
        Sleep(1000);
        LONG serial = gTestSerial;
        if (serial != seen) {
            seen = serial;
            since = GetTickCount();
            continue;
        }
        // An odd count: a test is running.
        if (!(serial & 1) || GetTickCount() - since < kTestBoundMs)
            continue;
        char line[640];
        snprintf(line, sizeof line, "\nthe test %s had not ended %lu s after its start: ended here\n", gTestName,
                 (unsigned long)(kTestBoundMs / 1000));
        DWORD put = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)strlen(line), &put, nullptr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
}

class TestStarts : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &test) override
    {
        snprintf(gTestName, sizeof gTestName, "%s.%s", test.test_suite_name(), test.name());
        InterlockedIncrement(&gTestSerial);
    }
    void OnTestEnd(const testing::TestInfo &) override { InterlockedIncrement(&gTestSerial); }
};
} // namespace

RoleRegistrar::RoleRegistrar(const char *name, RoleFn fn) { roles()[name] = fn; }

bool runRole(int argc, char **argv, int *exitCode)
{
    if (argc < 3 || std::string(argv[1]) != "--role")
        return false;
    auto it = roles().find(argv[2]);
    if (it == roles().end()) {
        fprintf(stderr, "no role %s\n", argv[2]);
        *exitCode = 99;
        return true;
    }
    gRole = argv[2];
    std::vector<std::string> args(argv + 3, argv + argc);
    *exitCode = it->second(args);
    return true;
}

} // namespace kt

int main(int argc, char **argv)
{
    kt::gEarlierFilter = SetUnhandledExceptionFilter(kt::reportCrash);
    int code = 0;
    if (kt::runRole(argc, argv, &code)) {
        fflush(stdout);
        return code;
    }
    // Test names must reach CTest's discovery without "\r".
    _setmode(_fileno(stdout), _O_BINARY);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new kt::TestStarts);
    // The tests start once the watchdog runs: 32-bit Wine brings a process
    // down with a segmentation fault where it ends while one of its threads
    // is still being set up, as the end of tests that are over at once
    // would find this one.
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE watchdog = started ? CreateThread(nullptr, 0, kt::watchTests, started, 0, nullptr) : nullptr;
    if (watchdog) {
        WaitForSingleObject(started, INFINITE);
        CloseHandle(watchdog);
    }
    if (started)
        CloseHandle(started);
    return RUN_ALL_TESTS();
}

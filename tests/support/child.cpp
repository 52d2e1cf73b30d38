#include "child.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include <tlhelp32.h>

namespace kt {

namespace {

// How long the streams of a child that has ended may stay open before what
// still holds them is ended too, and how long a reader then waits for its
// stream's end before it leaves the stream to its thread.
constexpr int kStreamsEndMs = 10000;

} // namespace

StreamReader::StreamReader(HANDLE readEnd) : mShared(std::make_shared<Shared>())
{
    mShared->mHandle = readEnd;
    mThread = std::thread(run, mShared);
}

StreamReader::~StreamReader()
{
    if (!mThread.joinable())
        return;
    // Joined, so that no reader is still ending when the program does.
    if (waitEof(kStreamsEndMs)) {
        mThread.join();
        return;
    }
    // A stream still open is left to its thread, which is never detached (it
    // could be ending just then, and a thread detached while it ends gives
    // its record to the next new thread): it stays joinable until the
    // process ends.
    new std::thread(std::move(mThread));
}

void StreamReader::run(std::shared_ptr<Shared> shared)
{
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(shared->mHandle, buf, sizeof buf, &got, nullptr) || got == 0)
            break;
        std::lock_guard<std::mutex> g(shared->mMutex);
        shared->mText.append(buf, got);
        shared->mChanged.notify_all();
    }
    CloseHandle(shared->mHandle);
    std::lock_guard<std::mutex> g(shared->mMutex);
    shared->mEof = true;
    shared->mChanged.notify_all();
}

bool StreamReader::waitFor(const std::string &needle, int timeoutMs)
{
    std::unique_lock<std::mutex> g(mShared->mMutex);
    return mShared->mChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        return foldCrLf(mShared->mText).find(needle) != std::string::npos || mShared->mEof;
    }) && foldCrLf(mShared->mText).find(needle) != std::string::npos;
}

bool StreamReader::waitEof(int timeoutMs)
{
    std::unique_lock<std::mutex> g(mShared->mMutex);
    return mShared->mChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return mShared->mEof; });
}

std::string StreamReader::text()
{
    std::lock_guard<std::mutex> g(mShared->mMutex);
    return mShared->mText;
}

std::string foldCrLf(const std::string &text)
{
    std::string r;
    r.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        r += text[i];
    }
    return r;
}

std::string quoteArg(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string r = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            r.append(backslashes * 2 + 1, '\\');
        else
            r.append(backslashes, '\\');
        backslashes = 0;
        r += c;
    }
    r.append(backslashes * 2, '\\');
    r += '"';
    return r;
}

std::string selfPath()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n);
}

std::string binDir()
{
    std::string p = selfPath();
    size_t cut = p.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : p.substr(0, cut);
}

std::string binPath(const std::string &exeName) { return binDir() + "\\" + exeName; }

namespace {

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)toupper(c); });
    return s;
}

// The current environment with `changes` applied, as a CreateProcess block.
std::string environmentBlock(const EnvChanges &changes)
{
    std::map<std::string, std::string> vars; // keyed by upper-case name
    std::map<std::string, std::string> names;
    char *block = GetEnvironmentStringsA();
    for (const char *p = block; *p; p += strlen(p) + 1) {
        const char *eq = strchr(p + 1, '='); // names may start with '=' (per-drive dirs)
        if (!eq)
            continue;
        std::string name(p, eq - p);
        vars[upper(name)] = eq + 1;
        names[upper(name)] = name;
    }
    FreeEnvironmentStringsA(block);
    for (const auto &u : changes.unset) {
        vars.erase(upper(u));
        names.erase(upper(u));
    }
    for (const auto &[name, value] : changes.set) {
        vars[upper(name)] = value;
        names[upper(name)] = name;
    }
    std::string out;
    for (const auto &[key, value] : vars) {
        out += names[key] + "=" + value;
        out += '\0';
    }
    out += '\0';
    return out;
}

} // namespace

Child::~Child()
{
    if (mProcess && WaitForSingleObject(mProcess, 0) == WAIT_TIMEOUT)
        kill();
    closeStdin();
    // The readers end when the child and everything it passed its handles to
    // are gone: what it started and still holds them (a crash debugger does)
    // is ended once they have not ended soon after the child.
    if (mProcess && ((mOut && !mOut->waitEof(kStreamsEndMs)) || (mErr && !mErr->waitEof(kStreamsEndMs))))
        endAll();
    mOut.reset();
    mErr.reset();
    if (mProcess)
        CloseHandle(mProcess);
    if (mJob)
        CloseHandle(mJob);
}

bool Child::start(const std::string &exe, const std::vector<std::string> &args, const EnvChanges *env,
                  const char *cwd)
{
    std::string cmd = quoteArg(exe);
    for (const auto &a : args)
        cmd += " " + quoteArg(a);
    return startRaw(exe, cmd, env, cwd);
}

bool Child::startRole(const std::string &role, const std::vector<std::string> &args, const EnvChanges *env)
{
    std::vector<std::string> all{"--role", role};
    all.insert(all.end(), args.begin(), args.end());
    return start(selfPath(), all, env);
}

bool Child::startRaw(const std::string &exe, const std::string &commandLine, const EnvChanges *env,
                     const char *cwd)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE inR, inW, outR, outW, errR, errW;
    if (!CreatePipe(&inR, &inW, &sa, 0))
        return false;
    CreatePipe(&outR, &outW, &sa, 0);
    CreatePipe(&errR, &errW, &sa, 0);
    SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inR;
    si.hStdOutput = outW;
    si.hStdError = errW;
    PROCESS_INFORMATION pi{};
    std::string cmd = commandLine;
    std::string block;
    if (env)
        block = environmentBlock(*env);
    // Started suspended, to be put in a job of its own before it can start
    // anything: the job then holds everything it starts, so that all of it
    // can be ended (see endAll).
    BOOL ok = CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                             env ? block.data() : nullptr, cwd, &si, &pi);
    mStartError = ok ? 0 : GetLastError();
    CloseHandle(inR);
    CloseHandle(outW);
    CloseHandle(errW);
    mOut = std::make_unique<StreamReader>(outR);
    mErr = std::make_unique<StreamReader>(errR);
    mStdin = inW;
    if (!ok)
        return false;
    mJob = CreateJobObjectA(nullptr, nullptr);
    if (mJob && !AssignProcessToJobObject(mJob, pi.hProcess)) {
        CloseHandle(mJob);
        mJob = nullptr;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    mProcess = pi.hProcess;
    mPid = pi.dwProcessId;
    return true;
}

namespace {

using ProcessCallFn = LONG(NTAPI *)(HANDLE process);

bool callNtdll(const char *name, HANDLE process)
{
    auto call = reinterpret_cast<ProcessCallFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
    return process && call && call(process) == 0;
}

} // namespace

bool Child::suspendWhole() { return callNtdll("NtSuspendProcess", mProcess); }

bool Child::resumeWhole() { return callNtdll("NtResumeProcess", mProcess); }

bool Child::send(const std::string &text)
{
    DWORD put = 0;
    return mStdin && WriteFile(mStdin, text.data(), (DWORD)text.size(), &put, nullptr) && put == text.size();
}

void Child::closeStdin()
{
    if (mStdin) {
        CloseHandle(mStdin);
        mStdin = nullptr;
    }
}

std::string Child::out() { return mOut ? foldCrLf(mOut->text()) : std::string(); }
std::string Child::err() { return mErr ? foldCrLf(mErr->text()) : std::string(); }

bool Child::wait(int timeoutMs, DWORD *exitCode)
{
    if (!mProcess || WaitForSingleObject(mProcess, timeoutMs) != WAIT_OBJECT_0)
        return false;
    if (exitCode)
        GetExitCodeProcess(mProcess, exitCode);
    return true;
}

bool Child::finish(int timeoutMs, DWORD *exitCode)
{
    if (!wait(timeoutMs, exitCode))
        return false;
    return mOut->waitEof(timeoutMs) && mErr->waitEof(timeoutMs);
}

void Child::kill()
{
    if (mProcess) {
        TerminateProcess(mProcess, 9);
        WaitForSingleObject(mProcess, 10000);
    }
}

namespace {

// A process as a snapshot showed it: its parent's id, its program's name and
// when it began (0 where it could not be asked).
struct Seen {
    DWORD mParent = 0;
    std::string mName;
    ULONGLONG mStarted = 0;
};

ULONGLONG startedAt(HANDLE process)
{
    FILETIME created{}, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (ULONGLONG)created.dwHighDateTime << 32 | created.dwLowDateTime;
}

ULONGLONG startedAt(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return 0;
    ULONGLONG started = startedAt(process);
    CloseHandle(process);
    return started;
}

// The processes of `job` and the process `root`, and those they started, and
// theirs, as parent ids tell: Wine starts a crash debugger outside the job of
// the process that crashed. A parent id outlives its process and is given
// again, so a process counts as started by another only when it began after
// that one: Wine's own services outlive the process that started them, and
// the id of that one is a test's child's before long.
std::vector<DWORD> processesOf(HANDLE job, DWORD root, const std::map<DWORD, Seen> &all)
{
    std::vector<DWORD> pids{root};
    if (job) {
        struct {
            JOBOBJECT_BASIC_PROCESS_ID_LIST mList;
            ULONG_PTR mMore[255];
        } list{};
        list.mList.NumberOfAssignedProcesses = 256;
        if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &list, sizeof list, nullptr))
            for (DWORD i = 0; i < list.mList.NumberOfProcessIdsInList; ++i)
                if (std::find(pids.begin(), pids.end(), (DWORD)list.mList.ProcessIdList[i]) == pids.end())
                    pids.push_back((DWORD)list.mList.ProcessIdList[i]);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        auto parent = all.find(pids[i]);
        if (parent == all.end() || parent->second.mStarted == 0)
            continue;
        for (const auto &[pid, seen] : all)
            if (seen.mParent == pids[i] && seen.mStarted >= parent->second.mStarted &&
                std::find(pids.begin(), pids.end(), pid) == pids.end())
                pids.push_back(pid);
    }
    return pids;
}

} // namespace

std::string Child::endAll()
{
    if (!mProcess)
        return "";
    // Every process by id; the child's own entry from its handle, which it
    // has whether or not it still runs.
    std::map<DWORD, Seen> all;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
            all[entry.th32ProcessID] = {entry.th32ParentProcessID, entry.szExeFile, startedAt(entry.th32ProcessID)};
        CloseHandle(snapshot);
    }
    all[mPid].mStarted = startedAt(mProcess);
    std::string ended;
    for (DWORD pid : processesOf(mJob, mPid, all)) {
        if (pid == mPid && WaitForSingleObject(mProcess, 0) != WAIT_TIMEOUT)
            continue;
        auto found = all.find(pid);
        if (found == all.end() || found->second.mName.empty())
            continue;
        HANDLE process = pid == mPid ? mProcess
                                     : OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                                   FALSE, pid);
        if (!process)
            continue;
        // The id may have passed to another process since the snapshot.
        if (process != mProcess && startedAt(process) != found->second.mStarted) {
            CloseHandle(process);
            continue;
        }
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 10000);
        if (process != mProcess)
            CloseHandle(process);
        ended += (ended.empty() ? "" : ", ") + found->second.mName + " (pid " + std::to_string(pid) + ")";
    }
    return ended;
}

std::string runToEnd(const std::string &exe, const std::vector<std::string> &args, DWORD *exitCode,
                     const EnvChanges *env, int timeoutMs)
{
    Child c;
    if (!c.start(exe, args, env))
        return "<could not start " + exe + ">";
    c.closeStdin();
    Finished f = awaitEnd(c, timeoutMs);
    // The status of a child that ended though its streams stayed open too.
    if (exitCode)
        c.wait(0, exitCode);
    if (!f.ended)
        return "<timed out after " + std::to_string(timeoutMs) + " ms" +
               (f.endedAtBound.empty() ? "" : ", ended " + f.endedAtBound) + ": " + f.out + ">";
    return f.out;
}

bool isCrash(DWORD exitCode) { return (exitCode & 0xF0000000) == 0xC0000000; }

const char *crashName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return " (access violation)";
    case EXCEPTION_STACK_OVERFLOW:
        return " (stack overflow)";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return " (illegal instruction)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return " (integer division by zero)";
    case STATUS_HEAP_CORRUPTION:
        return " (heap corruption)";
    default:
        return "";
    }
}

std::string exceptionText(DWORD code)
{
    char text[64];
    snprintf(text, sizeof text, "exception 0x%08lX%s", (unsigned long)code, crashName(code));
    return text;
}

Finished runRoleToEnd(const std::string &role, const std::vector<std::string> &args, const EnvChanges *env,
                      int timeoutMs)
{
    Child c;
    c.startRole(role, args, env);
    return awaitEnd(c, timeoutMs);
}

Finished awaitEnd(Child &c, int timeoutMs)
{
    Finished f;
    f.startError = c.startError();
    if (c.process()) {
        f.ended = c.finish(timeoutMs, &f.code);
        if (!f.ended)
            f.endedAtBound = c.endAll();
    }
    f.out = c.out();
    f.err = c.err();
    return f;
}

} // namespace kt

/*
 * Helpers for tests that drive a real host process. PipeReader opens the input pipe and, on a
 * detached thread, reads whole InputEvent records, turns each into a line and queues it; next()
 * takes lines from that queue under the same mutex and condition variable. GuestStop makes a
 * temporary directory holding gueststop.bat and a PATH with that directory first, for the host's
 * environment. startHost reads the window handle the host prints after "ready ", askHost sends one
 * command and returns the answer line, and postMarker and markerLine pair a posted key with the
 * line expected for it.
 */
#include "host_support.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "input/eventservice.h"
#include "threads.h"

namespace kt {

// The thread keeps its own copies of the handle value and of the shared_ptr, so the queue outlives
// this reader.
PipeReader::~PipeReader()
{
    // The reading thread owns the handle's use; closing it ends the read.
    if (mPipe != INVALID_HANDLE_VALUE)
        CloseHandle(mPipe);
}

// Retries every 20 ms until the pipe opens or timeoutMs passes. The unsigned tick difference stays
// correct across a GetTickCount wrap.
bool PipeReader::connect(int timeoutMs)
{
    DWORD start = GetTickCount();
    for (;;) {
        mPipe = CreateFileA(kInputPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (mPipe != INVALID_HANDLE_VALUE)
            break;
        if (GetTickCount() - start > static_cast<DWORD>(timeoutMs))
            return false;
        Sleep(20);
    }
    mShared = std::make_shared<Shared>();
    kt::startDetached([pipe = mPipe, shared = mShared] {
        for (;;) {
            InputEvent e;
            DWORD got = 0, total = 0;
            unsigned char *p = reinterpret_cast<unsigned char *>(&e);
            // Loops over partial reads until a whole event has arrived. A failed read or a read of
            // zero bytes stops the loop early.
            while (total < sizeof e && ReadFile(pipe, p + total, sizeof e - total, &got, nullptr) && got)
                total += got;
            std::lock_guard<std::mutex> hold(shared->lock);
            // A short event means the pipe broke or was closed, so closed is set and every waiter
            // in next() stops waiting.
            if (total < sizeof e) {
                shared->closed = true;
                shared->changed.notify_all();
                return;
            }
            shared->lines.push_back(receivedLine(e));
            shared->changed.notify_all();
        }
    });
    return true;
}

// Waits up to timeoutMs for n lines or a closed pipe, then returns up to n lines, oldest first.
// The result can be shorter on timeout or close, and is empty when connect never succeeded.
std::vector<std::string> PipeReader::next(size_t n, int timeoutMs)
{
    std::vector<std::string> out;
    if (!mShared)
        return out;
    std::unique_lock<std::mutex> hold(mShared->lock);
    mShared->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return mShared->lines.size() >= n || mShared->closed; });
    while (out.size() < n && !mShared->lines.empty()) {
        out.push_back(mShared->lines.front());
        mShared->lines.pop_front();
    }
    return out;
}

GuestStop::GuestStop()
{
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    char name[64];
    // The process id and tick count keep directories of concurrent or successive tests apart.
    snprintf(name, sizeof name, "kt-gueststop-%lu-%lu", GetCurrentProcessId(), GetTickCount());
    dir = std::string(temp) + name;
    CreateDirectoryA(dir.c_str(), nullptr);
    FILE *f = fopen((dir + "\\gueststop.bat").c_str(), "wb");
    if (f) {
        fputs("@echo gueststop ran\r\n", f);
        fclose(f);
    }
    char path[32768];
    DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
    // With no PATH set (n is 0), the directory alone becomes the PATH.
    env.set = {{"PATH", dir + (n ? ";" + std::string(path) : std::string())}};
}

GuestStop::~GuestStop()
{
    // The file goes first, because RemoveDirectoryA removes only an empty directory.
    DeleteFileA((dir + "\\gueststop.bat").c_str());
    RemoveDirectoryA(dir.c_str());
}

bool startHost(Child &host, const EnvChanges *env, HWND *hwnd, const std::vector<std::string> &args)
{
    // Waiting for the newline after "ready " ensures the hexadecimal handle is complete before it
    // is parsed.
    if (!host.startRole("host", args, env) || !host.waitOut("ready ", 60000) || !host.waitOut("\n", 60000))
        return false;
    std::string out = host.out();
    size_t at = out.find("ready ");
    // 6 is the length of "ready "; the handle follows it in hexadecimal.
    unsigned long value = strtoul(out.c_str() + at + 6, nullptr, 16);
    *hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
    return *hwnd && FindWindowA("Vantrell", "Vantrell") == *hwnd;
}

bool askHost(Child &host, const std::string &command, const std::string &answer, std::string *line)
{
    // Only output after this point is searched, so an earlier answer to the same command is not
    // taken again.
    size_t before = host.out().size();
    if (!host.send(command + "\n"))
        return false;
    // 600 polls of 50 ms give the host 30 s to answer.
    for (int i = 0; i < 600; ++i) {
        std::string out = host.out();
        size_t at = out.find(answer, before);
        size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end != std::string::npos) {
            *line = out.substr(at + answer.size(), end - at - answer.size());
            return true;
        }
        Sleep(50);
    }
    return false;
}

bool postMarker(HWND hwnd) { return PostMessageA(hwnd, WM_GUEST_KEY, kMarkerCode, 1); }

std::string markerLine() { return recordLine(1, kMarkerCode, 1, 0); }

} // namespace kt

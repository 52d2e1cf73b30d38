// The thread the daemons' accept loop gives each connection. The thread
// library keeps a record per thread; one let go while it is ending must not
// hand that record to the next connection's thread. Every ending thread of
// this program can be held in its end (a TLS callback that runs before the
// thread library's own), which makes the moment of letting go land there
// every time.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_service.h"
#include "wait.h"

namespace {

// How long each ending thread is held, while a test asks for it.
std::atomic<DWORD> gHoldEndsMs{0};
// A thread whose end is told, as it begins, through gEnding.
std::atomic<DWORD> gWatchedThread{0};
HANDLE gEnding = CreateEventA(nullptr, FALSE, FALSE, nullptr);

void NTAPI holdThreadEnd(PVOID, DWORD reason, PVOID)
{
    if (reason != DLL_THREAD_DETACH)
        return;
    if (GetCurrentThreadId() == gWatchedThread.load())
        SetEvent(gEnding);
    if (DWORD ms = gHoldEndsMs.load())
        Sleep(ms);
}

} // namespace

// Placed before the thread library's callback (".CRT$XLF"), which is the end
// that still works on the thread's record.
extern "C" __attribute__((section(".CRT$XLC"), used)) const PIMAGE_TLS_CALLBACK kHoldThreadEnd = holdThreadEnd;

namespace {

class HeldEnds {
public:
    explicit HeldEnds(DWORD ms) { gHoldEndsMs = ms; }
    ~HeldEnds() { gHoldEndsMs = 0; }
};

// What the connections' workers of one round saw, one record per worker
// that ran. Kept to the test's end: a late worker still finds its own.
struct Seen {
    std::mutex mLock;
    std::vector<int32_t> mSocks;
    int mWithoutArgument = 0;
    // The connection whose thread's end the round waits for.
    int32_t mWatched = 0;
    size_t count()
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mSocks.size() + static_cast<size_t>(mWithoutArgument);
    }
};

using Arg = loopback::ConnectionArg<Seen>;

// The round under way.
Seen *gRound = nullptr;

void *recordConnection(Arg *arg)
{
    if (!arg) {
        // A thread given another's record runs with whatever is left in it.
        std::lock_guard<std::mutex> hold(gRound->mLock);
        ++gRound->mWithoutArgument;
        return nullptr;
    }
    Seen *seen = arg->owner;
    int32_t sock = arg->sock;
    free(arg);
    std::lock_guard<std::mutex> hold(seen->mLock);
    if (sock == seen->mWatched)
        gWatchedThread = GetCurrentThreadId();
    seen->mSocks.push_back(sock);
    return nullptr;
}

// A starter that gives the accept loop the thread back only once its worker
// has returned and the thread is in its end: what a busy machine does to
// the accept loop now and then.
int startAndWaitForItsEnd(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    int r = pthread_create(thread, attr, fn, arg);
    if (r != 0)
        return r;
    WaitForSingleObject(gEnding, 10000);
    return 0;
}

TEST(ConnectionThreads, EachConnectionGetsAThreadOfItsOwnThoughTheLastOneIsStillEnding)
{
    HeldEnds held(50);
    constexpr int kRounds = 5;
    Seen rounds[kRounds];
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Seen &seen = rounds[round];
        gRound = &seen;
        const int32_t base = 100 * (round + 1);
        seen.mWatched = base + 1;
        ResetEvent(gEnding);
        loopback::startConnection<Seen, recordConnection>(startAndWaitForItsEnd, &seen, base + 1);
        ASSERT_EQ(seen.count(), 1u);
        loopback::startConnection<Seen, recordConnection>(pthread_create, &seen, base + 2);
        loopback::startConnection<Seen, recordConnection>(pthread_create, &seen, base + 3);
        kt::waitUntil([&] { return seen.count() >= 3; }, 10000);
        // Every ending thread is held: let this round's end before the next.
        Sleep(200);
        std::lock_guard<std::mutex> hold(seen.mLock);
        EXPECT_EQ(seen.mWithoutArgument, 0) << "a worker ran without its connection";
        std::vector<int32_t> socks = seen.mSocks;
        std::sort(socks.begin(), socks.end());
        EXPECT_EQ(socks, (std::vector<int32_t>{base + 1, base + 2, base + 3}))
            << "every connection's worker runs once, with its own connection";
    }
}

} // namespace

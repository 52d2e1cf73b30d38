#include "audio/stillclock.h"

#include "kestle.h"
#include "os/identity.h"

StillClock::StillClock() { InitializeSRWLock(&mLock); }

StillClock::~StillClock() { stop(); }

bool StillClock::start()
{
    if (mThread)
        return true;
    mStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!mStop)
        return false;
    mThread = reinterpret_cast<HANDLE>(osal_CreateThread(nullptr, 0, beatThread, this, 0, nullptr));
    if (!mThread) {
        CloseHandle(mStop);
        mStop = nullptr;
        return false;
    }
    // It does next to nothing, and a beat late through a busy machine's
    // scheduling would pass for the process standing still.
    SetThreadPriority(mThread, THREAD_PRIORITY_HIGHEST);
    return true;
}

void StillClock::stop()
{
    if (!mThread)
        return;
    SetEvent(mStop);
    // A thread that does not end in time is left running: the event stays
    // open, and the clock must stay where it is until the process ends.
    if (WaitForSingleObject(mThread, kStopWaitMs) != WAIT_OBJECT_0)
        return;
    CloseHandle(mThread);
    CloseHandle(mStop);
    mThread = nullptr;
    mStop = nullptr;
}

unsigned __stdcall StillClock::beatThread(void *arg)
{
    auto *clock = static_cast<StillClock *>(arg);
    while (WaitForSingleObject(clock->mStop, kBeatMs) == WAIT_TIMEOUT)
        clock->beat();
    return 0;
}

int64_t StillClock::stillPart(int64_t gap) const
{
    if (gap <= mFrequency * kStillAfterMs / 1000)
        return 0;
    return gap - mFrequency * kBeatMs / 1000;
}

void StillClock::beat()
{
    LARGE_INTEGER count = {}, frequency = {};
    AcquireSRWLockExclusive(&mLock);
    if (kestle::clocks::readCounter(&count, &frequency)) {
        if (mBeaten && frequency.QuadPart == mFrequency) {
            if (count.QuadPart > mLastBeat) {
                mStill += stillPart(count.QuadPart - mLastBeat);
                mLastBeat = count.QuadPart;
            }
        } else {
            mBeaten = true;
            mFrequency = frequency.QuadPart;
            mLastBeat = count.QuadPart;
        }
    }
    ReleaseSRWLockExclusive(&mLock);
}

bool StillClock::read(int64_t *tick, int64_t *frequency, int64_t *still)
{
    LARGE_INTEGER count = {}, perSecond = {};
    AcquireSRWLockShared(&mLock);
    const bool timed = kestle::clocks::readCounter(&count, &perSecond);
    *tick = count.QuadPart;
    *frequency = perSecond.QuadPart;
    *still = mStill;
    if (timed && mBeaten && count.QuadPart > mLastBeat)
        *still += stillPart(count.QuadPart - mLastBeat);
    ReleaseSRWLockShared(&mLock);
    return timed;
}

#include "audio/stillclock.h"

#include "kestle.h"
#include "os/identity.h"

StillClock::StillClock() { InitializeSRWLock(&mLock); }

StillClock::~StillClock()
{
    if (!mThread)
        return;
    SetEvent(mStop);
    // A thread that does not end in time is left running with what it
    // uses: the event stays open, and the memory is the device's, which
    // the process keeps until it ends.
    if (WaitForSingleObject(mThread, kStopWaitMs) != WAIT_OBJECT_0)
        return;
    CloseHandle(mThread);
    CloseHandle(mStop);
    mThread = nullptr;
    mStop = nullptr;
}

bool StillClock::start()
{
    if (mThread)
        return true;
    mStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!mStop)
        return false;
    beat();
    mThread = reinterpret_cast<HANDLE>(osal_CreateThread(nullptr, 0, beatThread, this, 0, nullptr));
    if (!mThread) {
        CloseHandle(mStop);
        mStop = nullptr;
        AcquireSRWLockExclusive(&mLock);
        mBeaten = false;
        mStill = 0;
        ReleaseSRWLockExclusive(&mLock);
        return false;
    }
    return true;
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
    if (!kestle::clocks::readCounter(&count, &frequency))
        return;
    AcquireSRWLockExclusive(&mLock);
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
    ReleaseSRWLockExclusive(&mLock);
}

int64_t StillClock::stillTicks(int64_t tick)
{
    AcquireSRWLockShared(&mLock);
    int64_t still = mStill;
    if (mBeaten && tick > mLastBeat)
        still += stillPart(tick - mLastBeat);
    ReleaseSRWLockShared(&mLock);
    return still;
}

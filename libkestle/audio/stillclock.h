// How long the whole process stood still (stopped by a debugger or a signal,
// or frozen with its container), told apart from one of its threads being
// held up: a thread of its own stamps the performance counter every kBeatMs,
// and a gap between two stamps far longer than that is time in which no
// thread of the process ran. The audio pump needs the difference: Wine's
// sound device moves its cursor from a thread of the process, which stands
// still with it.
#pragma once

#include <windows.h>

#include <cstdint>

class StillClock {
public:
    static constexpr DWORD kBeatMs = 100;
    // A gap between two beats longer than this is the process standing
    // still; shorter ones are a busy machine's scheduling.
    static constexpr DWORD kStillAfterMs = 1000;
    // How long stop() waits for the beating thread to end.
    static constexpr DWORD kStopWaitMs = 2000;

    StillClock();
    // stop().
    ~StillClock();
    StillClock(const StillClock &) = delete;
    StillClock &operator=(const StillClock &) = delete;

    // Starts the thread that beats; false when it cannot be started, and
    // the clock then tells no time as still.
    bool start();
    // Ends the beating thread, waiting at most kStopWaitMs; a thread that
    // has not ended by then is left running with what it uses.
    void stop();
    // One beat, at the counter's present.
    void beat();
    // The counter's present and its frequency, with the ticks the process
    // stood still between the clock's first beat and that present (the gap
    // since the last beat counted too where it is already long; 0 before
    // the first beat), taken together: no beat comes between the reading
    // and the still time, so a stop that begins right after the reading is
    // not counted in it. False when the counter cannot be read.
    bool read(int64_t *tick, int64_t *frequency, int64_t *still);

private:
    static unsigned __stdcall beatThread(void *arg);
    // A gap that counts as standing still, less the beat it replaced; 0 for
    // a gap of ordinary length.
    int64_t stillPart(int64_t gap) const;

    SRWLOCK mLock;
    bool mBeaten = false;
    int64_t mFrequency = 0;
    int64_t mLastBeat = 0;
    int64_t mStill = 0;
    HANDLE mStop = nullptr;
    HANDLE mThread = nullptr;
};

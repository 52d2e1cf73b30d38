/*
 * Implements the IDirectSound8 device and its one sound buffer for tests, so that the audio code's
 * DirectSoundCreate hook can be pointed at them with useStandIn. The buffer keeps its play
 * position on either the real performance counter or a manually advanced tick, and it records
 * every frame that passes the play cursor, with its tick, in mPlayed. Each interface call runs
 * under the buffer's mutex through Call, which ends the program if the buffer was already freed by
 * its last Release. Freed buffer memory is decommitted but kept reserved, so a later touch faults
 * and is named by a vectored exception handler. Tests can also hold GetStatus, Lock, Play or Stop
 * partway through with holdNext, waitHeld and letGoOn.
 */
#include "standin_dsound.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "os/identity.h"

namespace kt {

namespace {

// The notify interface's id (the device asks for it and keeps it).
constexpr GUID kIidNotify = {0xB0210783, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
// Size of one frame in bytes. CreateSoundBuffer requires nBlockAlign to equal it, and positions,
// recorded frames and numberedFrames all move in steps of it.
constexpr DWORD kFrameBytes = 4;

// The device that createStandIn hands out; null after useDirectSound.
StandInDevice *sDevice;
// The buffer whose now() answers the program clock's counter queries, set by driveCounter.
StandInBuffer *sCounterClock;

// Installed in place of DirectSoundCreate. With no device set it returns E_INVALIDARG and leaves
// *out null; otherwise it adds a reference, which the caller then owns.
HRESULT WINAPI createStandIn(LPCGUID, LPDIRECTSOUND8 *out, LPUNKNOWN)
{
    *out = sDevice;
    if (!sDevice)
        return E_INVALIDARG;
    sDevice->AddRef();
    return S_OK;
}

int64_t queryCounter()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Lets the buffer's clock, manual or real, also drive the program's own counter, so audio time and
// program time agree in a test.
BOOL WINAPI counterOfTheClock(LARGE_INTEGER *value)
{
    value->QuadPart = sCounterClock->now();
    return TRUE;
}

// Writes a line to standard error without the C runtime (which another
// thread may hold) and ends the program at once: no exit step runs, so no
// thread of it can go on using what was freed.
[[noreturn]] void endProgram(const char *text)
{
    // Stays empty when no test is running, so the message then has no test name.
    char where[300] = "";
    if (const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info())
        snprintf(where, sizeof where, " (in the test %s.%s)", test->test_suite_name(), test->name());
    char line[600];
    snprintf(line, sizeof line, "\n%s%s\n", text, where);
    DWORD put = 0;
    // Writes to the raw standard-error handle in one call, so that no C runtime stream lock is
    // needed.
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(strlen(line)), &put, nullptr);
    // The wait loop below only keeps the noreturn promise until the termination takes effect.
    TerminateProcess(GetCurrentProcess(), kUsedAfterReleaseStatus);
    for (;;)
        Sleep(INFINITE);
}

[[noreturn]] void usedAfterRelease(const char *call)
{
    char text[256];
    snprintf(text, sizeof text, "the stand-in DirectSound's %s ran on an object already freed by its last Release",
             call);
    endProgram(text);
}

// The memory of freed buffers (kept reserved): a touch of it faults, and
// the fault is named here before the crash report.
struct FreedRange {
    // A begin of zero marks a free slot; noteFreed claims a slot by swapping its zero for an
    // address.
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
};
FreedRange sFreed[32];

// Vectored handler. For an access violation, ExceptionInformation[1] holds the address that was
// touched. Any other fault goes on to the next handler.
LONG CALLBACK nameTouchOfFreedMemory(EXCEPTION_POINTERS *info)
{
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    uintptr_t at = record->ExceptionInformation[1];
    for (const FreedRange &range : sFreed)
        if (at >= range.begin.load() && at < range.end.load())
            endProgram("the memory of a freed stand-in DirectSound buffer was touched: a copy into or out of a "
                       "buffer after its last Release");
    return EXCEPTION_CONTINUE_SEARCH;
}

void noteFreed(const void *memory, size_t bytes)
{
    static std::once_flag once;
    // Installed the first time any memory is freed. The first argument of 1 puts it ahead of the
    // handlers already registered.
    std::call_once(once, [] { AddVectoredExceptionHandler(1, nameTouchOfFreedMemory); });
    auto begin = reinterpret_cast<uintptr_t>(memory);
    for (FreedRange &range : sFreed) {
        uintptr_t none = 0;
        // The compare-exchange lets two threads freeing at once take different slots. Because end
        // is stored after begin, the handler may for a moment see end as 0, and that range matches
        // nothing.
        if (range.begin.compare_exchange_strong(none, begin)) {
            range.end = begin + bytes;
            return;
        }
    }
}

// Must run before the range is released, since the address space may then be reused and must not
// be reported as freed.
void forgetFreed(const void *memory)
{
    for (FreedRange &range : sFreed)
        if (range.begin.load() == reinterpret_cast<uintptr_t>(memory)) {
            range.end = 0;
            range.begin = 0;
        }
}

} // namespace

// Takes the buffer's mutex for the length of an interface call. On a freed buffer it unlocks
// first, so that endProgram does not run with the mutex held.
StandInBuffer::Call::Call(StandInBuffer *buffer, const char *name) : mBuffer(buffer)
{
    mBuffer->mMutex.lock();
    if (mBuffer->mReleased) {
        mBuffer->mMutex.unlock();
        usedAfterRelease(name);
    }
}

StandInBuffer::StandInBuffer(Clock clock) : mClock(clock)
{
    for (Hold &hold : mHolds) {
        // Manual-reset events that start unset; holdNext resets both before each use.
        hold.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        hold.goOn = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // Uses VirtualAlloc, not the heap, so that free can decommit the pages while keeping them
    // reserved.
    mMemory = static_cast<unsigned char *>(VirtualAlloc(nullptr, kBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    for (DWORD at = 0; at + kFrameBytes <= kBytes; at += kFrameBytes) {
        // Fills the buffer with marked frames carrying their index; for example, the frame at byte
        // 8 holds kStaleFrame | 2. A recorded frame still shaped like this was never written by
        // the code under test.
        uint32_t stale = kStaleFrame | (at / kFrameBytes & 0xFFFF);
        memcpy(mMemory + at, &stale, kFrameBytes);
    }
    // With the real clock, this thread catches up about once a millisecond, so that frames are
    // recorded close to when they pass even if no call comes in.
    if (mClock == Clock::Real)
        mRecorder = std::thread([this] {
            while (!mEnd.load()) {
                {
                    std::lock_guard<std::mutex> hold(mMutex);
                    catchUp();
                }
                Sleep(1);
            }
        });
}

StandInBuffer::~StandInBuffer()
{
    // Does nothing if the last Release already freed the buffer.
    free();
    for (Hold &hold : mHolds) {
        CloseHandle(hold.held);
        CloseHandle(hold.goOn);
    }
    forgetFreed(mMemory);
    VirtualFree(mMemory, 0, MEM_RELEASE);
}

// Gives the caller its own reference.
IDirectSoundBuffer *StandInBuffer::handOut()
{
    AddRef();
    return this;
}

void StandInBuffer::free()
{
    {
        std::lock_guard<std::mutex> hold(mMutex);
        if (mReleased)
            return;
        // Catches up first, so that frames played up to the moment of release are still recorded.
        catchUp();
        mPlaying = false;
        mReleased = true;
    }
    // Stops and joins the recorder outside the lock: it takes mMutex on every pass, so joining
    // while holding the lock could deadlock.
    mEnd = true;
    if (mRecorder.joinable())
        mRecorder.join();
    noteFreed(mMemory, kBytes);
    VirtualFree(mMemory, kBytes, MEM_DECOMMIT);
}

ULONG StandInBuffer::addRef(const char *name)
{
    Call call(this, name);
    return static_cast<ULONG>(++mRefs);
}

// Calls free only after the Call scope ends, because free locks the same mutex again.
ULONG StandInBuffer::release(const char *name)
{
    LONG left;
    {
        Call call(this, name);
        if (mRefs == 0)
            usedAfterRelease(name);
        left = --mRefs;
    }
    if (left == 0)
        free();
    return static_cast<ULONG>(left);
}

ULONG StandInBuffer::AddRef() { return addRef("IDirectSoundBuffer::AddRef"); }
ULONG StandInBuffer::Release() { return release("IDirectSoundBuffer::Release"); }
// The notify interface shares the buffer's reference count, so a reference taken through either
// one keeps the whole object alive.
ULONG StandInBuffer::Notify::AddRef() { return mOwner->addRef("IDirectSoundNotify::AddRef"); }
ULONG StandInBuffer::Notify::Release() { return mOwner->release("IDirectSoundNotify::Release"); }

HRESULT StandInBuffer::Notify::QueryInterface(REFIID iid, void **out)
{
    return mOwner->QueryInterface(iid, out);
}

HRESULT StandInBuffer::Notify::SetNotificationPositions(DWORD, LPCDSBPOSITIONNOTIFY)
{
    Call call(mOwner, "IDirectSoundNotify::SetNotificationPositions");
    return S_OK;
}

int64_t StandInBuffer::ticksPerSecond()
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}

int64_t StandInBuffer::now() const
{
    return mClock == Clock::Manual ? mManualTick.load() : queryCounter();
}

void StandInBuffer::advanceMs(double ms)
{
    std::lock_guard<std::mutex> hold(mMutex);
    // Converts milliseconds to counter ticks; for example, 1.5 ms at 10,000,000 ticks per second
    // adds 15,000 ticks.
    mManualTick += static_cast<int64_t>(ms * static_cast<double>(ticksPerSecond()) / 1000.0);
    catchUp();
}

// A null buffer gives the program back its normal counter.
void StandInBuffer::driveCounter(StandInBuffer *buffer)
{
    sCounterClock = buffer;
    kestle::clocks::setCounterQueries(buffer ? &counterOfTheClock : nullptr, nullptr);
}

uint32_t StandInBuffer::frameAt(DWORD offset) const
{
    uint32_t value;
    memcpy(&value, mMemory + offset, sizeof value);
    return value;
}

void StandInBuffer::recordUntil(int64_t passed)
{
    const int64_t perSecond = ticksPerSecond();
    // Records each whole frame between mPassed and passed. The byte offset wraps around the
    // buffer, and each frame's tick is computed from the start tick rather than read from the
    // clock.
    for (int64_t b = mPassed; b + kFrameBytes <= passed; b += kFrameBytes) {
        DWORD offset = static_cast<DWORD>((mStartOffset + b) % kBytes);
        mPlayed.push_back({frameAt(offset), mStartTick + b * perSecond / kBytesPerSecond});
    }
    mPassed = passed;
}

void StandInBuffer::catchUp()
{
    if (!mPlaying || mStill)
        return;
    // Bytes played since the clock restarted, rounded down to whole frames. For example, at
    // 176,400 bytes per second, 10,000 ticks at 1,000,000 per second give 1,764 bytes.
    int64_t passed = (now() - mStartTick) * kBytesPerSecond / ticksPerSecond() / kFrameBytes * kFrameBytes;
    if (!mLooping && mStartOffset + passed >= kBytes) {
        // Played once to its end: there it stops, back at the start.
        recordUntil(kBytes - mStartOffset);
        mPlaying = false;
        mPosition = 0;
        restartClock();
        return;
    }
    recordUntil(passed);
    mPosition = static_cast<DWORD>((mStartOffset + passed) % kBytes);
}

// Catches up before freezing, so that frames up to this moment are recorded and none after it.
void StandInBuffer::standStill()
{
    std::lock_guard<std::mutex> hold(mMutex);
    catchUp();
    mStill = true;
}

void StandInBuffer::goOn()
{
    std::lock_guard<std::mutex> hold(mMutex);
    // Restarting the clock leaves out the time spent standing still.
    mStill = false;
    restartClock();
}

void StandInBuffer::restartClock()
{
    mStartOffset = mPosition;
    mStartTick = now();
    mPassed = 0;
}

HRESULT StandInBuffer::QueryInterface(REFIID iid, void **out)
{
    {
        Call call(this, "IDirectSoundBuffer::QueryInterface");
        // The only interface the device asks for.
        *out = nullptr;
        if (!IsEqualGUID(iid, kIidNotify))
            return E_NOINTERFACE;
        *out = static_cast<IDirectSoundNotify *>(&mNotify);
    }
    // Takes its reference after the Call scope, because AddRef locks the mutex itself.
    AddRef();
    return S_OK;
}

// The calls the device does not make: each still refuses a freed buffer.
HRESULT StandInBuffer::GetCaps(LPDSBCAPS)
{
    Call call(this, "IDirectSoundBuffer::GetCaps");
    return E_NOTIMPL;
}

HRESULT StandInBuffer::GetFormat(LPWAVEFORMATEX, DWORD, LPDWORD)
{
    Call call(this, "IDirectSoundBuffer::GetFormat");
    return E_NOTIMPL;
}

HRESULT StandInBuffer::GetVolume(LPLONG)
{
    Call call(this, "IDirectSoundBuffer::GetVolume");
    return E_NOTIMPL;
}

HRESULT StandInBuffer::GetPan(LPLONG)
{
    Call call(this, "IDirectSoundBuffer::GetPan");
    return E_NOTIMPL;
}

HRESULT StandInBuffer::GetFrequency(LPDWORD)
{
    Call call(this, "IDirectSoundBuffer::GetFrequency");
    return E_NOTIMPL;
}

HRESULT StandInBuffer::Initialize(LPDIRECTSOUND, LPCDSBUFFERDESC)
{
    Call call(this, "IDirectSoundBuffer::Initialize");
    return DSERR_ALREADYINITIALIZED;
}

HRESULT StandInBuffer::SetFormat(LPCWAVEFORMATEX)
{
    Call call(this, "IDirectSoundBuffer::SetFormat");
    return DSERR_INVALIDCALL;
}

HRESULT StandInBuffer::SetPan(LONG)
{
    Call call(this, "IDirectSoundBuffer::SetPan");
    return S_OK;
}

HRESULT StandInBuffer::SetFrequency(DWORD)
{
    Call call(this, "IDirectSoundBuffer::SetFrequency");
    return S_OK;
}

HRESULT StandInBuffer::GetCurrentPosition(LPDWORD play, LPDWORD write)
{
    Call call(this, "IDirectSoundBuffer::GetCurrentPosition");
    catchUp();
    if (play)
        *play = mPosition;
    if (write)
        *write = mPlaying ? (mPosition + kLeadBytes) % kBytes : mPosition;
    return S_OK;
}

HRESULT StandInBuffer::GetStatus(LPDWORD status)
{
    DWORD now;
    {
        Call call(this, "IDirectSoundBuffer::GetStatus");
        catchUp();
        now = (mPlaying ? DSBSTATUS_PLAYING : 0) | (mPlaying && mLooping ? DSBSTATUS_LOOPING : 0) |
              (mLost ? DSBSTATUS_BUFFERLOST : 0);
    }
    // The caller has the status it asked for; the buffer may change before
    // it acts on it.
    pauseIfHeld(Method::GetStatus, "IDirectSoundBuffer::GetStatus");
    *status = now;
    return S_OK;
}

HRESULT StandInBuffer::Lock(DWORD offset, DWORD bytes, LPVOID *p1, LPDWORD l1, LPVOID *p2, LPDWORD l2, DWORD flags)
{
    // Pauses before taking the mutex, so that a held Lock leaves the buffer free for other calls.
    // mLockCalls counts even failed calls; mLocks holds only the accepted ones.
    pauseIfHeld(Method::Lock, "IDirectSoundBuffer::Lock");
    Call call(this, "IDirectSoundBuffer::Lock");
    catchUp();
    ++mLockCalls;
    if (mLost)
        return DSERR_BUFFERLOST;
    if (mRefuseLocks)
        return DSERR_GENERIC;
    if (flags & DSBLOCK_ENTIREBUFFER) {
        offset = 0;
        bytes = kBytes;
    }
    if (offset >= kBytes || bytes == 0 || bytes > kBytes)
        return DSERR_INVALIDPARAM;
    mLocks.push_back({offset, bytes});
    // Splits a region that wraps around the end. For example, offset kBytes-100 with 300 bytes
    // gives 100 bytes at the offset and 200 from the start.
    DWORD first = bytes < kBytes - offset ? bytes : kBytes - offset;
    *p1 = mMemory + offset;
    *l1 = first;
    if (p2)
        *p2 = first < bytes ? mMemory : nullptr;
    if (l2)
        *l2 = bytes - first;
    return S_OK;
}

HRESULT StandInBuffer::Unlock(LPVOID, DWORD, LPVOID, DWORD)
{
    Call call(this, "IDirectSoundBuffer::Unlock");
    return S_OK;
}

HRESULT StandInBuffer::Play(DWORD, DWORD, DWORD flags)
{
    pauseIfHeld(Method::Play, "IDirectSoundBuffer::Play");
    Call call(this, "IDirectSoundBuffer::Play");
    catchUp();
    if (mLost)
        return DSERR_BUFFERLOST;
    mPlays.push_back(flags);
    // The looping flag follows each Play call, but the clock restarts only when the buffer was not
    // already playing.
    mLooping = (flags & DSBPLAY_LOOPING) != 0;
    if (!mPlaying) {
        mPlaying = true;
        restartClock();
    }
    return S_OK;
}

HRESULT StandInBuffer::SetCurrentPosition(DWORD position)
{
    Call call(this, "IDirectSoundBuffer::SetCurrentPosition");
    catchUp();
    if (position >= kBytes)
        return DSERR_INVALIDPARAM;
    mPositionsSet.push_back(position);
    // Records the position as asked but plays from it rounded down to a frame; for example, 10
    // becomes 8.
    mPosition = position / kFrameBytes * kFrameBytes;
    restartClock();
    return S_OK;
}

HRESULT StandInBuffer::SetVolume(LONG volume)
{
    Call call(this, "IDirectSoundBuffer::SetVolume");
    mVolume = volume;
    return S_OK;
}

void StandInBuffer::holdNext(Method method)
{
    // Arms one pause for the next call of this method; the armed call will signal held and then
    // wait for goOn.
    Hold &hold = mHolds[static_cast<int>(method)];
    ResetEvent(hold.held);
    ResetEvent(hold.goOn);
    hold.armed = true;
}

bool StandInBuffer::waitHeld(Method method, int timeoutMs)
{
    return WaitForSingleObject(mHolds[static_cast<int>(method)].held, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

void StandInBuffer::letGoOn(Method method)
{
    SetEvent(mHolds[static_cast<int>(method)].goOn);
}

void StandInBuffer::pauseIfHeld(Method method, const char *name)
{
    Hold &hold = mHolds[static_cast<int>(method)];
    // The exchange disarms the hold, so only one call pauses for each holdNext.
    if (!hold.armed.exchange(false))
        return;
    { Call call(this, name); }
    SetEvent(hold.held);
    // Bounded, so that a test that forgot to let it go ends instead of
    // hanging.
    WaitForSingleObject(hold.goOn, 60000);
}

HRESULT StandInBuffer::Stop()
{
    // The pause comes before the Call, so a Release made while Stop is held is caught when Stop
    // goes on.
    pauseIfHeld(Method::Stop, "IDirectSoundBuffer::Stop");
    // A held call goes on here: its buffer must still be there.
    Call call(this, "IDirectSoundBuffer::Stop");
    catchUp();
    ++mStops;
    mPlaying = false;
    restartClock();
    return S_OK;
}

HRESULT StandInBuffer::Restore()
{
    Call call(this, "IDirectSoundBuffer::Restore");
    ++mRestores;
    // Clears only the lost flag; the memory keeps its contents.
    mLost = false;
    return S_OK;
}

// Checks only the released flag and takes no lock, unlike the buffer.
void StandInDevice::call(const char *name) const
{
    if (mReleased)
        usedAfterRelease(name);
}

HRESULT StandInDevice::QueryInterface(REFIID, void **out)
{
    call("IDirectSound8::QueryInterface");
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG StandInDevice::AddRef()
{
    call("IDirectSound8::AddRef");
    return static_cast<ULONG>(++mRefs);
}

ULONG StandInDevice::Release()
{
    call("IDirectSound8::Release");
    if (mRefs == 0)
        usedAfterRelease("IDirectSound8::Release");
    LONG left = --mRefs;
    // The device's last Release also frees the buffer, whatever references the buffer still has.
    if (left == 0) {
        mReleased = true;
        mBuffer->free();
    }
    return static_cast<ULONG>(left);
}

HRESULT StandInDevice::GetCaps(LPDSCAPS)
{
    call("IDirectSound8::GetCaps");
    return E_NOTIMPL;
}

HRESULT StandInDevice::DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER, LPLPDIRECTSOUNDBUFFER)
{
    call("IDirectSound8::DuplicateSoundBuffer");
    return E_NOTIMPL;
}

HRESULT StandInDevice::SetCooperativeLevel(HWND, DWORD)
{
    call("IDirectSound8::SetCooperativeLevel");
    return S_OK;
}

HRESULT StandInDevice::Compact()
{
    call("IDirectSound8::Compact");
    return S_OK;
}

HRESULT StandInDevice::GetSpeakerConfig(LPDWORD)
{
    call("IDirectSound8::GetSpeakerConfig");
    return E_NOTIMPL;
}

HRESULT StandInDevice::SetSpeakerConfig(DWORD)
{
    call("IDirectSound8::SetSpeakerConfig");
    return E_NOTIMPL;
}

HRESULT StandInDevice::Initialize(LPCGUID)
{
    call("IDirectSound8::Initialize");
    return DSERR_ALREADYINITIALIZED;
}

HRESULT StandInDevice::VerifyCertification(LPDWORD)
{
    call("IDirectSound8::VerifyCertification");
    return E_NOTIMPL;
}

HRESULT StandInDevice::CreateSoundBuffer(LPCDSBUFFERDESC desc, LPLPDIRECTSOUNDBUFFER out, IUnknown *)
{
    call("IDirectSound8::CreateSoundBuffer");
    *out = nullptr;
    // Only the one buffer the device asks for: 60 s of 44100 Hz stereo PCM.
    const WAVEFORMATEX *format = desc ? desc->lpwfxFormat : nullptr;
    // Any other size or format is refused with DSERR_INVALIDPARAM, with *out left null.
    if (!format || desc->dwBufferBytes != StandInBuffer::kBytes || format->wFormatTag != WAVE_FORMAT_PCM ||
        format->nAvgBytesPerSec != StandInBuffer::kBytesPerSecond || format->nBlockAlign != kFrameBytes)
        return DSERR_INVALIDPARAM;
    *out = mBuffer->handOut();
    return S_OK;
}

void useStandIn(StandInDevice *device)
{
    sDevice = device;
    // From here on, the audio code's DirectSound creation goes to createStandIn.
    kestle::audio::setDirectSoundCreate(&createStandIn);
}

void useDirectSound()
{
    sDevice = nullptr;
    kestle::audio::setDirectSoundCreate(nullptr);
}

// Builds count frames numbered from first in native byte order; for example, (5, 3) gives frames
// 5, 6 and 7 in 12 bytes.
std::vector<unsigned char> numberedFrames(uint32_t first, size_t count)
{
    std::vector<unsigned char> bytes(count * kFrameBytes);
    for (size_t i = 0; i < count; ++i) {
        uint32_t value = first + static_cast<uint32_t>(i);
        memcpy(&bytes[i * kFrameBytes], &value, kFrameBytes);
    }
    return bytes;
}

} // namespace kt

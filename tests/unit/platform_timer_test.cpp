// The Windows timer resolution that the link's short waits raise is given
// back when the program ends, and when a halted run begins to idle.
#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

// The import table's entries through which the program calls winmm.
extern "C" MMRESULT(WINAPI* __imp_timeBeginPeriod)(UINT);
extern "C" MMRESULT(WINAPI* __imp_timeEndPeriod)(UINT);

namespace {

MMRESULT WINAPI noteBegin(UINT period) {
    std::fprintf(stderr, "[begin %u]", period);
    return TIMERR_NOERROR;
}

MMRESULT WINAPI noteEnd(UINT period) {
    std::fprintf(stderr, "[end %u]", period);
    return TIMERR_NOERROR;
}

// Set when the resolution is given back, for a test whose program never ends by itself.
HANDLE lowered = nullptr;

MMRESULT WINAPI noteEndAndSignal(UINT period) {
    noteEnd(period);
    SetEvent(lowered);
    return TIMERR_NOERROR;
}

DWORD WINAPI idleForever(void*) {
    platformIdle();
    return 0;
}

template <typename Entry>
void replaceEntry(Entry& entry, Entry replacement) {
    DWORD old;
    VirtualProtect(&entry, sizeof entry, PAGE_READWRITE, &old);
    entry = replacement;
    VirtualProtect(&entry, sizeof entry, old, &old);
}

// In a process of its own: a wait raises the resolution once; the end of the
// program lowers it again.
TEST(PlatformTimerDeathTest, RaisedResolutionIsGivenBackAtExit) {
    EXPECT_EXIT(
        {
            replaceEntry(__imp_timeBeginPeriod, noteBegin);
            replaceEntry(__imp_timeEndPeriod, noteEnd);
            platformSleepMilliseconds(1);
            platformSleepMilliseconds(1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^\\[begin 1\\]\\[end 1\\]$");
}

// A halted run idles until it is ended from outside, maybe hours later: the
// resolution is lowered as it begins to idle. It idles on a thread of its
// own here, so that the test can end the process.
TEST(PlatformTimerDeathTest, RaisedResolutionIsGivenBackBeforeAHaltIdles) {
    EXPECT_EXIT(
        {
            lowered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            replaceEntry(__imp_timeBeginPeriod, noteBegin);
            replaceEntry(__imp_timeEndPeriod, noteEndAndSignal);
            platformSleepMilliseconds(1);
            CreateThread(nullptr, 0, idleForever, nullptr, 0, nullptr);
            const bool given = WaitForSingleObject(lowered, 5000) == WAIT_OBJECT_0;
            // Without the handlers of the program's end, which would lower it now.
            std::_Exit(given ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^\\[begin 1\\]\\[end 1\\]$");
}

}  // namespace
#endif

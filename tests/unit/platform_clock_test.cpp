// The platform's clocks: the search's seconds and the link's milliseconds.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// Both come from the one monotonic source, so that a step of the time of day
// (daylight saving, a time server) moves neither.
TEST(PlatformClockTest, SecondsAreWholeSecondsOfTheTickCounter) {
    const uint32_t before = platformTickCount();
    const int64_t seconds = platformSecondsClock();
    const uint32_t after = platformTickCount();
    ASSERT_GE(seconds, 0);
    // The tick counter is the low 32 bits of the same count of milliseconds.
    const uint32_t secondsAsTicks = uint32_t(uint64_t(seconds) * 1000u);
    EXPECT_LE(uint32_t(before - secondsAsTicks), 999u + (after - before));
}

}  // namespace

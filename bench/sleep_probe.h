// A thread that sleeps 1 ms again and again and notes how late each wake-up
// comes. On a shared or virtual machine wake-ups now and then come
// milliseconds late for everyone; a run measured in such a spell is
// disturbed, and the probe beside it shows that.
#pragma once
#include <cstdint>

struct ProbeFigures {
    uint64_t wakeUps = 0;
    double medianMicros = 0;  // lateness of a wake-up
    double p99Micros = 0;
    double maxMicros = 0;
};

void startSleepProbe();
void stopSleepProbe();
// What the probe saw between two readings of the monotonic clock (ns).
ProbeFigures probeBetween(int64_t fromNs, int64_t toNs);
int64_t monotonicNs();

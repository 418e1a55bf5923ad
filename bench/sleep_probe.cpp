/*
 * Measures how late the machine wakes a sleeping thread. A background thread sleeps 1 ms at a time
 * and appends each wake time and its lateness to a shared list under a mutex. probeBetween picks
 * the samples of a span, whose bounds must be monotonicNs times, and reduces them to figures.
 */
#include "sleep_probe.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "transcript_figures.h"

namespace {

constexpr int64_t PROBE_SLEEP_NS = 1000000;

struct Sample {
    int64_t wokeNs;
    float lateMicros;
};

std::mutex samplesMutex;
std::vector<Sample> samples;
std::atomic<bool> probing{false};
std::thread probe;

void probeLoop() {
    // The default slack of 50 us would show as lateness of our own making.
    prctl(PR_SET_TIMERSLACK, 1UL);
    while (probing) {
        int64_t due = monotonicNs() + PROBE_SLEEP_NS;
        timespec t = {time_t(due / 1000000000), long(due % 1000000000)};
        // A signal can cut the sleep short; the deadline is absolute, so sleeping again does not
        // move it.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
        }
        int64_t woke = monotonicNs();
        // Locked after the wake time is taken, so waiting for a reader is not counted as lateness.
        std::lock_guard<std::mutex> lock(samplesMutex);
        samples.push_back({woke, float(double(woke - due) / 1000.0)});
    }
}

}  // namespace

int64_t monotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void startSleepProbe() {
    // Room for hours of samples, so that no sample waits for a copy of them all.
    samples.reserve(size_t(1) << 24);
    probing = true;
    // Assigning over a joinable thread terminates the program, so a running probe must be stopped
    // before another start.
    probe = std::thread(probeLoop);
}

void stopSleepProbe() {
    probing = false;
    if (probe.joinable()) probe.join();
}

ProbeFigures probeBetween(int64_t fromNs, int64_t toNs) {
    std::vector<double> late;
    {
        std::lock_guard<std::mutex> lock(samplesMutex);
        // One thread appends in clock order, which keeps the list sorted by wokeNs as this search
        // needs.
        auto first = std::lower_bound(samples.begin(), samples.end(), fromNs,
                                      [](const Sample& s, int64_t ns) { return s.wokeNs < ns; });
        for (auto i = first; i != samples.end() && i->wokeNs <= toNs; ++i) late.push_back(i->lateMicros);
    }
    ProbeFigures f;
    f.wakeUps = late.size();
    if (late.empty()) return f;
    f.medianMicros = quantile(late, 0.5);
    f.p99Micros = quantile(late, 0.99);
    f.maxMicros = late.back();
    return f;
}

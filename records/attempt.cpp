/*
 * Fixes the run's identity and start on two clocks in beginAttempt, which must run before the
 * getters mean anything.
 */
#include "records/attempt.h"

#include <cstdio>
#include <random>

#include "platform/platform.h"

namespace {

std::string id;
std::string host;
WallTime start;
std::chrono::steady_clock::time_point startTick;

}  // namespace

void beginAttempt() {
    start = std::chrono::system_clock::now();
    // The wall clock dates the attempt; this tick measures it, so setting the system time during a
    // run does not distort attemptSeconds.
    startTick = std::chrono::steady_clock::now();
    host = platformHostName();
    char random[16];
    std::snprintf(random, sizeof random, "%08x", unsigned(std::random_device()()));
    id = (host.empty() ? std::string("host") : host) + "-" + std::to_string(platformProcessId()) + "-" +
         utcFileTimeText(start) + "-" + random;
}

const std::string& attemptId() { return id; }

const std::string& attemptHost() { return host; }

WallTime attemptStart() { return start; }

double attemptSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startTick).count();
}

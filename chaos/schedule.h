// One schedule of the campaign: the seed, the faults drawn from it, and the
// simulator's options that play them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct Fault {
    std::string kind;     // "cut", "restart", "delay-under", "refusal", "noise", ...
    std::string stage;    // the updater's step it falls in (its report's names); "" when unknown
    double delayMs = 0;   // how late the device answers, for a delay
    std::string text;     // the fault as drawn, for the record
};

struct Schedule {
    uint64_t seed = 0;
    std::string profile;
    int variant = 2;                        // the device's protocol variant
    std::vector<std::string> simArguments;  // play the schedule (files added by the run)
    std::vector<Fault> faults;
    nlohmann::json plan;                    // the schedule as drawn
};

// Draws the schedule of `seed` with the simulator at `sim`. False, with the
// reason, when the simulator gives none.
bool drawSchedule(const std::string& sim, uint64_t seed, const std::string& profile, Schedule& schedule,
                  std::string& error);
// The kinds of a schedule's faults, each once, in order.
std::vector<std::string> faultKinds(const Schedule& schedule);

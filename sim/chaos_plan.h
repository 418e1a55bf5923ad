// The chaos schedule: faults drawn from a seed, each at a byte or block of a
// stage of the dialogue. The same seed, profile and unit always give the
// same schedule, so every finding replays.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "line_position.h"
#include "options.h"

enum class ChaosKind { CUT, RESTART, DELAY_UNDER, DELAY_OVER, REFUSAL, NOISE };
const char* kindName(ChaosKind kind);

struct ChaosFault {
    ChaosKind kind = ChaosKind::CUT;
    int stage = SEARCH;
    uint32_t block = 0;
    uint32_t byte = 0;
    bool deviceSide = false;  // counted in the device's bytes (delays, noise towards the host)
    uint32_t ms = 0;          // delay; restart: time deaf; cut: comeback after (0: none)
    uint32_t limitMs = 0;     // delays: when the host gives up on that byte
    bool lost = false;        // noise: the byte lost, or changed by `flip`
    uint8_t flip = 0;
    std::string refusal;      // refusals: as --fault takes it
    // What happened, once it has.
    int session = 0;
    std::string what;
};

struct ChaosSchedule {
    uint64_t seed = 0;
    std::string profile;
    int variant = 0;
    std::vector<int> stages;  // the stages this unit's update goes through
    std::vector<ChaosFault> faults;
    // What the sessions found.
    bool blindSpot = false;
    std::string comeback;  // the port the unit came back on
};

extern ChaosSchedule chaos;

bool knownChaosProfile(const std::string& name);
// Draws the schedule for the unit the options describe, and hands its
// refusals to the device as first-session faults.
void drawChaos(SimOptions& options);
// The schedule as one line of JSON; with what happened when `outcome`.
std::string chaosJson(bool outcome);

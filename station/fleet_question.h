// What the factory's fleet knows of a unit, asked before the station answers
// it Y: whether it passed with this package at another station. The asking
// lives on a floor above (the uplink) and is set by the entry point; without
// it the station's own memory of units decides alone.
#pragma once
#include <cstdint>
#include <string>

enum class FleetWord { passedElsewhere, notPassed, unreachable };

struct FleetAnswer {
    FleetWord word = FleetWord::unreachable;
    std::string passedAt;   // passedElsewhere: when (UTC) and where
    std::string station;
};

struct FleetQuestion {
    FleetAnswer (*ask)(const std::string& serial) = nullptr;   // within a few seconds
    bool required = false;   // --fleet-required: no unit is updated without the fleet's answer
};

// How soon a unit that waits for the fleet's answer asks again.
inline constexpr int64_t FLEET_ASK_AGAIN_MS = 3000;

void setFleetQuestion(const FleetQuestion& question);
const FleetQuestion& fleetQuestion();

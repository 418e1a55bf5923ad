// One schedule, run: the simulator playing it on a pseudo-terminal, the real
// updater against it, and, when the update was cut before Phase-3, one more
// run against the unit as it was left.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chaos_settings.h"
#include "schedule.h"

struct UpdaterRun {
    bool ran = false;
    bool ended = false;      // it exited within its bound
    int exitCode = -1;       // as the shell gives it: 128 + signal for a crash
    double seconds = 0;
    double boundSeconds = 0;
    std::string console;     // its standard output
    std::string log;
    std::string errors;      // its standard error
    nlohmann::json report;   // null when none was written
    bool eventsAsked = false;
    std::vector<nlohmann::json> events;
    std::string eventsError;  // a line that is no JSON
};

struct DeviceSide {
    nlohmann::json report;  // the simulator's, null when none
    std::string verdict;
};

struct ScheduleRun {
    Schedule schedule;
    UpdaterRun first;
    DeviceSide device;
    UpdaterRun recovery;     // ran only when the first run cut the update before Phase-3
    DeviceSide recoveredDevice;
};

// Seconds on a clock that only goes forward.
double nowSeconds();
// A JSON file as read: null when missing or empty, a string naming it when
// it does not parse.
nlohmann::json readJson(const std::string& path);

ScheduleRun runSchedule(const ChaosSettings& settings, const Schedule& schedule, const std::string& directory);
// The first run cut the update before Phase-3: the unit is due, not updated,
// and its bootloader untouched.
bool recoveryDue(const DeviceSide& device);
// The unit holds every image that was due when the run began identical to the package.
bool deviceUpdated(const DeviceSide& device);
// The unit holds all three images identical to the package.
bool unitComplete(const DeviceSide& device);

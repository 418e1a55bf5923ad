// The campaign's figures: outcomes by fault kind, each check's counts,
// and the seeds that broke one with the command that replays each.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chaos_settings.h"
#include "checks.h"

struct KindTally {
    unsigned schedules = 0;
    unsigned updated = 0;
    unsigned notDue = 0;
    unsigned failed = 0;
    unsigned hang = 0;
    unsigned crash = 0;
    unsigned blindSpot = 0;
    unsigned recoveryRuns = 0;
    unsigned recovered = 0;
    double longestSeconds = 0;  // of a first run
};

struct CheckTally {
    unsigned held = 0;
    unsigned broken = 0;
    unsigned apart = 0;
};

struct BrokenSchedule {
    uint64_t seed;
    std::vector<std::string> whys;
};

struct CampaignTally {
    unsigned schedules = 0;
    unsigned brokenSchedules = 0;
    std::map<std::string, KindTally> kinds;
    std::map<std::string, KindTally> stages;  // where the faults fell
    KindTally all;
    std::map<std::string, unsigned> failedSteps;
    CheckTally checks[CHECK_COUNT];
    std::vector<BrokenSchedule> broken;
    std::vector<double> firstRunSeconds;
    double longestShare = 0;  // of its bound
    uint64_t longestSeed = 0;
    double longestSeconds = 0;
    double longestBound = 0;
};

// Adds one schedule's result (as the schedule's process wrote it); true when
// it broke a check.
bool addResult(CampaignTally& tally, const nlohmann::json& result);
std::string summaryTable(const CampaignTally& tally, const ChaosSettings& settings, double seconds);
// The one command that runs this seed's schedule again, as the campaign did.
std::string replayCommand(const ChaosSettings& settings, uint64_t seed);

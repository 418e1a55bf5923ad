// What a campaign runs with: the programs, where its files go, and which
// schedules.
#pragma once
#include <cstdint>
#include <string>

struct ChaosSettings {
    std::string updater = ZR48_UPDATE_BIN;
    std::string sim = ZR48_SIM_BIN;
    std::string directory = "chaos-campaign";
    uint64_t firstSeed = 1;
    unsigned runs = 100;
    unsigned jobs = 4;
    std::string profile = "all";
    bool sanitizers = false;  // the updater is the ASan+UBSan build: named in the replay commands
    bool keep = false;        // keep the files of schedules that passed every check
    bool eventsSupported = false;  // the updater knows --events
    bool tableOnly = false;        // run nothing: the table of the results already in the folder
};

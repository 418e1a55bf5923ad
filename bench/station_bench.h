// The station's case of the benchmark: zr48-update --station with N units,
// each a zr48-sim on its own pseudo-terminal, timed from the station's start
// to its end, and the station's own processor time (its workers' apart);
// with page clients, the station's page open in that many of them meanwhile.
#pragma once
#include <string>

struct StationRequest {
    std::string updater;
    std::string sim;
    std::string directory;   // made fresh
    int units = 1;
    unsigned baud = 0;       // 0: the pseudo-terminals unpaced
    int simNice = 0;
    int limitMs = 0;
    int pageClients = 0;     // browsers with the station's page open; 0: no --web
};

struct StationResult {
    double wallSeconds = 0;
    double stationSeconds = 0;   // processor time of the station alone
    int exitCode = -1;
    int pageEnds = 0;            // the units' ends read by the page client that read the fewest
    std::string failure;         // why the run does not count, "" when it does
};

StationResult runStation(const StationRequest& request);

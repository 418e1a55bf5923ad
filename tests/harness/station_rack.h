// The station against several simulated units: each unit a zr48-sim in a
// folder of its own, an empty cradle a pseudo-terminal that nobody answers
// on, and zr48-update --station on a pipe or on a terminal of its own.
// Everything is ended when the rack goes. Linux only.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/sim_harness.h"

// zr48-sim options of the units a rack holds. Each stays in its cradle and
// answers again after a session, as a unit left in place does.
std::vector<std::string> unitDue(const std::string& serial);          // software due: Phase-1 and Phase-2
std::vector<std::string> unitNotDue(const std::string& serial);       // software and bootloader newer
std::vector<std::string> unitFailingPhase1(const std::string& serial);

class StationRack {
public:
    explicit StationRack(const std::string& directory) : directory_(directory) {}
    ~StationRack();
    StationRack(const StationRack&) = delete;
    StationRack& operator=(const StationRack&) = delete;

    // A simulator with `options`; its terminal's path, "" when it did not start.
    std::string addUnit(const std::vector<std::string>& options);
    // A terminal that nobody answers on; its path.
    std::string addEmptyPort();
    // zr48-update --station with `arguments` in the rack's folder, its
    // output on a pipe or on a terminal of its own.
    void startStation(const std::vector<std::string>& arguments, bool terminal,
                      const std::map<std::string, std::string>& environment = {});
    // Each simulator's report once it has been ended, in the order added.
    std::vector<std::string> endUnits();

    ChildProcess station;
    std::vector<SimProcess> units;

private:
    std::string directory_;
    std::vector<int> emptyPorts_;
};

// The station's environment for a disk that is full (the full-disk shim,
// loaded into the station and its workers) for the files `files`, a pattern
// under the folder `dir`: each of them takes at most `room` bytes.
std::map<std::string, std::string> fullDiskFor(const std::string& dir, const std::string& files,
                                               const std::string& room);

// What the unit was answered in each session of a simulator's report: "AA"
// (update), "EE" (no), "" when the session ended before an answer.
std::vector<std::string> answersOf(const std::string& simReport);
// The sessions in which the unit was answered Y.
int updatesIn(const std::string& simReport);

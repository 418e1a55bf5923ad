/*
 * Builds the units, empty terminals and station process of one test, and reads back what the units
 * reported. Tests add units and ports first, since the paths returned are what the station can be
 * given, then start the station. Ending the units yields report texts, which the parsing functions
 * at the end turn into answers and a count of updates.
 */
#include "harness/station_rack.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace {

constexpr int STATION_END_MS = 20000;

// Takes the identity by value, so the caller's braced list is extended in place and returned as
// the full option list.
std::vector<std::string> stayingUnit(const std::string& serial, std::vector<std::string> identity) {
    identity.insert(identity.end(), {"--serial", serial, "--stay"});
    return identity;
}

}  // namespace

std::vector<std::string> unitDue(const std::string& serial) {
    return stayingUnit(serial, {"--software", "3.1", "--bootloader", "1.5"});
}

std::vector<std::string> unitNotDue(const std::string& serial) {
    return stayingUnit(serial, {"--software", "3.3", "--bootloader", "1.5"});
}

std::vector<std::string> unitFailingPhase1(const std::string& serial) {
    return stayingUnit(serial, {"--software", "3.1", "--bootloader", "1.5", "--fault", "segment-echo=1"});
}

// The station goes first, so that it is no longer running when its units and terminals disappear.
StationRack::~StationRack() {
    if (station.pid > 0 && !station.exited) {
        kill(station.pid, SIGKILL);
        waitForExit(station, STATION_END_MS);
    }
    killProcess(station);
    endUnits();
    for (int master : emptyPorts_) close(master);
}

std::string StationRack::addUnit(const std::vector<std::string>& options) {
    // Numbered from 1. A unit that fails to start keeps its entry, so the next one still gets a
    // new folder.
    const std::string folder = directory_ + "/unit" + std::to_string(units.size() + 1);
    mkdir(folder.c_str(), 0755);
    units.emplace_back();
    return startSim(units.back(), options, folder) ? units.back().ptyPath : "";
}

std::string StationRack::addEmptyPort() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
    // The master stays open until the destructor: closing it would hang up the terminal and the
    // station would meet an error, not silence.
    emptyPorts_.push_back(master);
    return ptsname(master);
}

void StationRack::startStation(const std::vector<std::string>& arguments, bool terminal,
                               const std::map<std::string, std::string>& environment) {
    ProcessOptions options;
    options.arguments = {"--station"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.workingDirectory = directory_;
    options.terminal = terminal;
    options.environment = environment;
    station = startProcess(ZR48_UPDATE_BIN, options);
}

std::vector<std::string> StationRack::endUnits() {
    std::vector<std::string> reports;
    // The entries stay in the list, so the destructor passes over them again after a test has
    // called this.
    for (SimProcess& unit : units) reports.push_back(finishSim(unit));
    return reports;
}

std::map<std::string, std::string> fullDiskFor(const std::string& dir, const std::string& files,
                                               const std::string& room) {
    // The pattern is appended to the resolved folder as it stands, so it has to bring its own
    // leading slash. The folder must exist, or canonical throws.
    return {{"LD_PRELOAD", ZR48_FULL_DISK_SHIM},
            {"ZR48_FULL_DISK_FILES", std::filesystem::canonical(dir).string() + files},
            {"ZR48_FULL_DISK_ROOM", room},
            // The sanitizer build wants its runtime loaded first.
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

std::vector<std::string> answersOf(const std::string& simReport) {
    std::vector<std::string> answers;
    // With exceptions off, text that does not parse gives a discarded value, which is no object,
    // so an empty report yields no answers.
    const nlohmann::json report = nlohmann::json::parse(simReport, nullptr, false);
    if (!report.is_object() || !report.contains("sessions")) return answers;
    for (const auto& session : report["sessions"]) {
        const auto& answer = session["answer"];
        answers.push_back(answer.is_string() ? answer.get<std::string>() : "");
    }
    return answers;
}

int updatesIn(const std::string& simReport) {
    int updates = 0;
    // Each comparison adds 0 or 1: answers AA, EE, "" and AA count as 2.
    for (const std::string& answer : answersOf(simReport)) updates += answer == "AA";
    return updates;
}

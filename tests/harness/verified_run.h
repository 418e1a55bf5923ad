// One --batch --yes run of the updater against a simulator of its own, with
// the report, the event stream and the ledger kept in the run's folder: the
// runs of --verify and of a unit gone quiet, several at once. Linux only.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/event_stream.h"
#include "harness/sim_harness.h"

struct RecordedRun {
    std::string folder;
    SimProcess sim;
    ChildProcess updater;
    std::chrono::steady_clock::time_point started;
    double seconds = 0;  // from the updater's start to its exit

    nlohmann::json report() const { return nlohmann::json::parse(readWholeFile(folder + "/run.json"), nullptr, false); }
    std::vector<nlohmann::json> events() const { return eventLines(readWholeFile(folder + "/events.jsonl")); }
    // The ledger's lines, parsed.
    std::vector<nlohmann::json> ledger() const { return eventLines(readWholeFile(folder + "/ledger.jsonl")); }
    // The status of `step` in the report, "" when the report does not list it.
    std::string stepStatus(const std::string& step) const {
        nlohmann::json r = report();
        if (!r.is_object()) return "";
        for (const nlohmann::json& s : r["steps"])
            if (s.value("name", "") == step) return s.value("status", "");
        return "";
    }
};

// Starts the simulator with `simOptions` in `folder` (made here) and the
// updater on its port with --batch --yes, the records, and `extra`.
inline bool startRecordedRun(RecordedRun& run, const std::string& folder, const std::vector<std::string>& simOptions,
                             const std::vector<std::string>& extra) {
    run.folder = folder;
    mkdir(folder.c_str(), 0755);
    if (!startSim(run.sim, simOptions, folder)) return false;
    std::vector<std::string> arguments = {"--port", run.sim.ptyPath, "--batch", "--yes", "--log", folder + "/run.log",
                                          "--report", folder + "/run.json", "--events", folder + "/events.jsonl",
                                          "--records", folder + "/ledger.jsonl"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    run.started = std::chrono::steady_clock::now();
    run.updater = startUpdaterWith(arguments, folder, "", folder + "/stderr.txt");
    return true;
}

// False when the updater did not exit within timeoutMs.
inline bool waitForRecordedRun(RecordedRun& run, int timeoutMs) {
    const bool exited = waitForExit(run.updater, timeoutMs);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
    return exited;
}

// The last event of the run's stream, its end.
inline nlohmann::json endEvent(const RecordedRun& run) {
    std::vector<nlohmann::json> events = run.events();
    return events.empty() ? nlohmann::json() : events.back();
}

// The ledger's "ended" line, null when there is none.
inline nlohmann::json endedLine(const RecordedRun& run) {
    for (const nlohmann::json& line : run.ledger())
        if (line.value("record", "") == "ended") return line;
    return nullptr;
}

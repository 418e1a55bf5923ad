// What a run ended from outside (SIGINT, SIGTERM, SIGHUP) must leave behind,
// as a test reads it: every started line of the ledger with its ended line,
// the reports whole, no half-written file in their folders. And a disk that
// is slow to sync (the sync shim) to end a run in the middle of its writing.
// Linux only.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/event_stream.h"
#include "harness/process.h"
#include "harness/sim_harness.h"

// The ledger's records by attempt; lines that are no record (another
// program's appends) are left out.
struct LedgerAttempts {
    std::map<std::string, int> started;             // by attempt id
    std::map<std::string, nlohmann::json> ended;    // the ended line of each attempt
    int unreadable = 0;                             // lines cut short or glued to another
};

inline LedgerAttempts ledgerAttempts(const std::string& path) {
    LedgerAttempts attempts;
    for (const nlohmann::json& line : eventLines(readWholeFile(path))) {
        if (line.contains("unreadable")) {
            const std::string text = line["unreadable"].get<std::string>();
            if (text.find("\"record\"") != std::string::npos) ++attempts.unreadable;
            continue;
        }
        const std::string attempt = line.value("attempt", "");
        if (line.value("record", "") == "started") ++attempts.started[attempt];
        if (line.value("record", "") == "ended") attempts.ended[attempt] = line;
    }
    return attempts;
}

// Every started attempt has its ended line; the text says which has not.
inline std::string attemptsWithoutEnd(const LedgerAttempts& attempts) {
    std::string missing;
    for (const auto& started : attempts.started)
        if (!attempts.ended.count(started.first)) missing += started.first + " ";
    return missing;
}

// The files of `folder` and below whose names end in ".tmp": a report begun and never put in place.
inline std::vector<std::string> halfWrittenFiles(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->path().extension() == ".tmp") found.push_back(it->path().string());
    return found;
}

// The sync shim's environment: every fsync of a file whose path holds
// `slowPath` waits `slowMs` first, and the shim notes in `notes` each as it begins.
inline std::map<std::string, std::string> slowSyncEnvironment(const std::string& shim, const std::string& notes,
                                                              const std::string& slowPath, int slowMs) {
    return {{"LD_PRELOAD", shim},
            {"ZR48_SYNC_SHIM_LOG", notes},
            {"ZR48_SYNC_SHIM_SLOW_PATH", slowPath},
            {"ZR48_SYNC_SHIM_SLOW_MS", std::to_string(slowMs)},
            // The sanitizer build wants its runtime loaded first.
            {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"}};
}

// How many slow syncs have begun, by the shim's notes.
inline int slowSyncsBegun(const std::string& notes) {
    const std::string text = readWholeFile(notes);
    int count = 0;
    for (size_t at = text.find("slow-sync "); at != std::string::npos; at = text.find("slow-sync ", at + 1)) ++count;
    return count;
}

// Reads the child's output meanwhile, so that it never waits on a full pipe.
// True once `count` slow syncs have begun.
inline bool waitForSlowSyncs(ChildProcess& child, const std::string& notes, int count, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (slowSyncsBegun(notes) >= count) return true;
        if (waitForOutput(child, "\x01never\x01", 5) || child.exited) return slowSyncsBegun(notes) >= count;
    }
    return false;
}

// The ledger of --records: one JSON line per attempt on an identified unit,
// appended, kept for years, shared by every process of a station. An attempt
// that goes on to update gets a "started" line before the first byte of the
// update is sent; every attempt on an identified unit gets an "ended" line at
// its end. A "started" line without its "ended" line is an interrupted attempt.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "records/utc_time.h"

// Keeps the ledger at `path` for this run, with the operator's name ("" when
// none was given). False, with the reason in `error`, when the file cannot be
// appended to; nothing is then sent to any port.
bool openLedger(const std::string& path, const std::string& operatorName, std::string& error);
bool ledgerKept();

// The line before the update's first byte. False, with the ledger's path and
// the reason in `error`, when it could not be written.
bool recordAttemptStarted(std::string& error);
// The line at the end or a halt (exitCode NO_EXIT_CODE when the process
// stays), for an attempt on a unit only (identified, or answered Y after all). False, with the ledger's path and the
// reason in `error`, when it could not be written.
bool recordAttemptEnded(int exitCode, std::string& error);

// Why the unit was answered N, for its ended line ("reason"): "already
// updated 2026-12-16T13:04:53.123Z". Not set: no reason is written.
void setDeclineReason(const std::string& reason);
// The fleet's part in the answer, for the ended line ("fleet"): FLEET_UNREACHABLE
// when the station answered without it. Not set: no field is written.
inline constexpr const char* FLEET_UNREACHABLE = "unreachable";
void setFleetAnswer(const std::string& word);

// The SHA-256 of the package the lines name (built into the program), in hex.
std::string ledgerPackageSha256();

// The lines, from the attempt, the run record, the device and the plan.
nlohmann::ordered_json startedRecord();
nlohmann::ordered_json endedRecord(int exitCode, WallTime end);
// One record as its line in the ledger, line end included. ASCII only.
std::string ledgerLine(const nlohmann::ordered_json& record);

// Test seam: forgets the ledger.
void resetLedger();

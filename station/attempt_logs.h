// Each attempt's log: beside its report with --report-dir, otherwise in a
// folder of the station's own, so that no two processes write one log. A
// worker writes its log under its port's name and its start; when the
// session is over the log takes the unit's serial number in its name, and
// the log of a session that met no unit is removed.
#pragma once
#include <string>

#include "station/slots.h"

// In the working directory, where a single run keeps its Log.txt.
inline constexpr const char* STATION_LOG_FOLDER = "zr48-station-logs";

// The folder of the logs, made when missing; false, with the reason in
// `error`, when it cannot be made.
bool prepareAttemptLogs(const std::string& reportDir, std::string& error);
// The UTC time now as a log's name has it: 20250314T091502Z.
std::string logStamp();
// The log of a session on `port` begun at `stamp`.
std::string sessionLogPath(const std::string& port, const std::string& stamp);
// After the session: named as its report (or, without --report-dir, by the
// unit's serial number and the session's start), kept under the port's name
// for a unit that never told its serial number, removed when no unit answered
// or the finished unit was only asked its serial number again.
void settleSessionLog(const Slot& slot);

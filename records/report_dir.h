// --report-dir: one report (as --report writes it) per attempt on an
// identified unit, named by its serial number and its start in UTC:
// "ZR-12AB34CD_20261216T130453.123Z.json".
#pragma once
#include <string>

// Creates the folder when it is missing. False, with the reason in `error`,
// when there is no folder to write into.
bool prepareReportDir(const std::string& dir, std::string& error);

// The attempt's report file in the folder, "" when no folder was prepared or
// the unit was not identified.
std::string attemptReportPath();

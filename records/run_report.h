// The run's report for --report: a JSON record of what the run did, for the
// traceability of a unit. ASCII only; the Chinese texts stay out of it.
#pragma once
#include <string>

// No exit code yet: the run has not ended, or it halted and the process stays.
inline constexpr int NO_EXIT_CODE = -1;

// The start of the run, as the report gives it.
void noteRunStart();

// The answer as the report gives it: "yes", "no", "cancel" ("E"), "up to date"
// (nothing was asked); nullptr before the answer.
const char* runAnswer();

// The record of the run so far (records/run_record.h, the device and the plan).
std::string runReportJson(int exitCode);
// Writes it to `path` whole (records/whole_file.h), replacing what was there.
// False, with the reason in `error`, when the file cannot be written.
bool writeRunReport(const std::string& path, int exitCode, std::string& error);

// A JSON string of any bytes: control characters and bytes beyond ASCII
// escaped, so that the text stays ASCII.
std::string jsonString(const std::string& text);

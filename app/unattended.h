// What the options change in how a run meets its user: the answer given in
// advance, no key waits with --batch or --info, the end of a fatal error with
// --batch, the records of the run after every step and at every end (report,
// event stream, ledger), and the exit code that tells them apart.
#pragma once
#include <string>

struct Options;

// A station's answer line to its worker: "Y", "N", "N <reason>", "-", or Y
// with these words when the fleet did not answer about the unit (its ended
// line says "fleet": "unreachable").
inline constexpr const char* FLEET_UNREACHABLE_WORDS = "fleet unreachable";

// Whether the run is recorded: a report, the event stream, the ledger or reports per attempt.
bool recordsAsked(const Options& options);

// Installs the key source, the halt hook and the console capture that the
// options ask for; with none of them the run keeps the console's keys and halts.
void prepareRun(const Options& options);

// The exit code of a run that ended normally with the driver's `runCode`.
int exitCodeOfRun(int runCode);
// The exit code of a fatal error in the step in progress.
int exitCodeOfHalt();

// The report of --report at the start of the run: written once, so that a
// report that cannot be written is refused before anything is sent; a
// stream (records/whole_file.h) is opened and gets the report at the end alone.
// False, with the reason in `error`.
bool beginReport(const std::string& path, std::string& error);
// Writes the report when one was asked for; a failure is one line on
// standard error. False when it could not be written.
bool writeReportIfAsked(int exitCode);
// The run's end (or its halt, with NO_EXIT_CODE when the process stays): the
// report, the attempt's report and ledger line, and the stream's end event.
void recordRunEnd(int exitCode);

// What the options change in how a run meets its user: the answer given in
// advance, no key waits with --batch or --info, the end of a fatal error with
// --batch, the report after every step and at every end, and the exit code
// that tells them apart.
#pragma once

struct Options;

// Installs the key source, the halt hook and the console capture that the
// options ask for; with none of them the run keeps the console's keys and halts.
void prepareRun(const Options& options);

// The exit code of a run that ended normally with the driver's `runCode`.
int exitCodeOfRun(int runCode);
// The exit code of a fatal error in the step in progress.
int exitCodeOfHalt();

// Writes the report when one was asked for; a failure is one line on
// standard error. False when it could not be written.
bool writeReportIfAsked(int exitCode);

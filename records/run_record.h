// What the run did, step by step: the step in progress (which decides the
// exit code of a fatal error and where a key comes from), how each step
// ended, the error lines it showed, and the port of the device.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class RunStep : uint8_t {
    None,             // before the search, between steps, and after the phases
    Search,
    Identification,   // device check and identification
    Confirmation,     // version report and answer
    Authentication,
    Phase1,
    Phase2,           // the pre-check included
    Phase3,           // the bootloader wait included
};
inline constexpr int RUN_STEP_COUNT = 8;

enum class StepStatus : uint8_t { NotRun, Run, Skipped, Ok, Failed };

// As the report, the event stream and the ledger name them: "Phase-1", "ok".
const char* stepName(RunStep step);
const char* stepStatusName(StepStatus status);

struct RunRecord {
    RunStep step;
    StepStatus status[RUN_STEP_COUNT];
    std::vector<std::string> errors[RUN_STEP_COUNT];
    std::string port;         // the device's port, as the search names it
    bool halted;
    std::string partialLine;  // console text since the last line end
};

extern RunRecord runRecord;

void beginStep(RunStep step);
// Ends the step in progress.
void endStep(StepStatus status);
// Makes `step` the step in progress without announcing it as run: a phase
// that is skipped, whose skip byte's errors are still its own.
void enterSkippedStep(RunStep step);
// A reader of the record (the event stream, the report): told as the run
// goes. The record does not know who reads it; a member left null is not called.
struct RunRecordReader {
    void (*stepStatus)(RunStep step, StepStatus status);
    void (*identified)();   // the identification ended well
    void (*progress)(int percent);
    void (*errorLine)(const std::string& text);
    void (*stepEnded)();
};
// Readers are told in the order they subscribed; subscribing again changes nothing.
void subscribeToRunRecord(const RunRecordReader* reader);
void unsubscribeFromRunRecord(const RunRecordReader* reader);
// A fatal error ended the step in progress.
void recordHalt();

// The console as shown, also read for error lines and the percentage (installed with setConsoleSink).
void captureConsole(const char* text, size_t length);

void resetRunRecord();

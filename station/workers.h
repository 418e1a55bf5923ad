// The station's workers: this same program run for one port as
// `--port P --batch --station-worker --events -`, its events read from its
// standard output, its answer written to its standard input as a line once it
// has told which unit it found. The run of one device stays that of a single run.
#pragma once
#include <string>
#include <vector>

#include "station/slots.h"

struct WorkerSettings {
    std::string program;        // this program
    std::string recordsPath;    // handed on: --records
    std::string reportDir;      // handed on: --report-dir
    std::string operatorName;   // handed on: --operator
    bool verify = true;         // handed on: --verify
};
void setWorkerSettings(const WorkerSettings& settings);

std::vector<std::string> workerArguments(const std::string& port, const std::string& label, const std::string& logPath);
// The line that answers the slot's unit: "Y", "N", "N <reason>" or "-".
std::string answerLine(char key, const Slot& slot);
// The units whose workers wait for the fleet's answer about them, asked
// again when due; answered as soon as it comes (or the station stops).
void answerUnitsWaitingForFleet(int64_t nowMs);

// Starts the slot's session; false when the program could not be started.
bool startWorker(Slot& slot, int64_t nowMs);
// Takes what the worker has written: each whole line is an event of the
// slot's session; the unit it identifies gets its answer at once.
void readWorker(Slot& slot, int64_t nowMs);
// Once the worker has ended and its output is read: ends the session.
void collectWorker(Slot& slot, int64_t nowMs);
// Ends the worker now; its session ends as interrupted.
void endWorker(Slot& slot);
// The output pipes of the running workers, to wait on.
std::vector<PipeHandle> workerPipes();

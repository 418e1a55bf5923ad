// One update run, from the banner to the final key.
#pragma once
#include <string>

// What the command line changes in the run itself; the defaults are the plain run.
struct RunSettings {
    std::string logPath;            // empty: Log.txt in the working directory
    bool showBootloaderWait = false;  // the time left, on standard error
    // The device check, identification and authentication end at their first
    // time-out, with a halt: a unit gone quiet is not waited for byte by byte.
    bool haltDialogueAtTimeOut = false;
    bool verify = false;              // ask the unit again after a completed update
    bool stationWorker = false;       // a station may find the unit asked again in another slot
};

// Returns the exit code; a halted run does not return.
int runUpdate(const RunSettings& settings = {});

// One update run, from the banner to the final key.
#pragma once
#include <string>

// What the command line changes in the run itself; the defaults are the plain run.
struct RunSettings {
    std::string logPath;            // empty: Log.txt in the working directory
    bool showBootloaderWait = false;  // the time left, on standard error
};

// Returns the exit code; a halted run does not return.
int runUpdate(const RunSettings& settings = {});

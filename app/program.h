// The program as its command line asks: the run as it has always been
// without arguments, the options of a single run, or the station, which
// lives on the floor above and is handed in by the entry point.
#pragma once
#include <string>

struct Options;

// The report folder and the ledger that the options name, made and opened
// before anything is sent. False, with the usage line in `error`, when one
// of them cannot be written.
bool openAttemptRecords(const Options& options, std::string& error);

using StationRunner = int (*)(const Options& options);

// The sender to the factory's fleet (--fleet), which lives on a floor above
// and is handed in by the entry point: opened (its token and CA read) before
// any port is touched, a usage error when it cannot be; a single run calls
// `finish` as it ends, on its one thread, whichever way it ends.
struct RunUplink {
    bool (*open)(const Options& options, std::string& error) = nullptr;
    void (*finish)() = nullptr;
};

int runProgram(int argc, char* argv[], StationRunner runStation, const RunUplink& uplink = {});

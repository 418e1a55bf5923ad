// The command line: one table of options, read with getopt_long; --help is
// written from the same table.
#pragma once
#include <string>
#include <vector>

struct Options {
    std::vector<std::string> ports;   // --port, in the order given, without their labels
    std::vector<std::string> portLabels;  // beside each port: its slot's name ("" for none)
    bool listPorts = false;
    bool yes = false;
    bool no = false;
    bool batch = false;
    bool info = false;
    bool verify = false;              // --verify: ask the unit again after its update
    bool noVerify = false;            // --no-verify: the station leaves that out
    std::string logPath;              // empty: Log.txt in the working directory
    std::string reportPath;           // empty: no report
    std::string eventsPath;           // empty: no event stream; "-": standard output
    std::string recordsPath;          // empty: no ledger
    std::string historySerial;        // --history: as shown, "ZR-12AB34CD"
    bool exportCsv = false;           // --export-csv: the ledger as CSV
    std::string since;                // --since: YYYY-MM-DD, empty for the whole ledger
    std::string reportDir;            // empty: no report per attempt
    std::string operatorName;
    bool verbose = false;
    bool version = false;
    bool help = false;
    bool station = false;             // --station: a worker process per unit, until Ctrl+C
    int maxUnits = 0;                 // --max-units: the station ends after this many; -1 when not a number
    std::string webAddress;           // --web [HOST:]PORT: the station's page; empty: none
    std::string webTokenPath;         // --web-token FILE
    bool again = false;               // --again: the station updates units it has updated before
    bool stationWorker = false;       // --station-worker: the answer comes as a line from the station
    std::string fleetUrl;             // --fleet URL: the factory's zr48-fleet; empty: none
    std::string fleetTokenPath;       // --fleet-token FILE: the station's token there
    std::string fleetCaPath;          // --fleet-ca FILE: a CA trusted beside the system's store
    bool fleetRequired = false;       // --fleet-required: no update without the fleet's answer
};

// Reads the arguments into `options`. False on a usage error, with one line
// (no line end) naming the option or value in `error`.
bool parseOptions(int argc, char* argv[], Options& options, std::string& error);

// The --help text.
std::string helpText();
inline constexpr const char* USAGE_HINT = "Try 'zr48-update --help' for more information.\n";

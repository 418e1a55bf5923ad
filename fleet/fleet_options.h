// zr48-fleet's command line: a table of long options (getopt_long), with
// --help made from the same table. A usage error is one line and exit 2.
#pragma once
#include <string>

struct FleetOptions {
    std::string database;       // --db; "" until given (DEFAULT_DATABASE)
    std::string listen;         // --listen [HOST:]PORT
    std::string tlsCert, tlsKey;
    std::string viewerTokenPath;
    std::string mesUrl, mesTokenPath;
    std::string addStation, removeStation;
    bool listStations = false;
    bool help = false;
    bool version = false;
};

// False, with the usage line in `error`, for an option it does not take, a
// missing value, or options that do not go together.
bool parseFleetOptions(int argc, char* argv[], FleetOptions& options, std::string& error);
std::string fleetHelpText();

// The usage line of the address rule: beyond the loopback, TLS and the
// viewer's token are needed; "" when the address may be used.
std::string fleetAddressRule(const FleetOptions& options, bool loopback);

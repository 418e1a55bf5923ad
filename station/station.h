// zr48-update --station: every ZR48 plugged in is updated unattended, one
// worker process per unit, at most one per port, with a live view of the
// slots and a summary at the end.
#pragma once

#include <string>

struct Options;

// Runs until Ctrl+C (or --max-units units) and the running attempts have
// finished. Exit code 0 when every finished unit passed or had nothing due,
// 5 when one failed, 2 when the station cannot keep its logs or ledger.
int runStation(const Options& options);

// The station's uplink to the factory's fleet, which lives on a floor above
// and is set by the entry point: where its sending stands ("" for none), for
// the view's header and the summary, and its last sending as the station
// ends, before the summary.
struct StationUplink {
    std::string (*state)() = nullptr;
    void (*finish)() = nullptr;
};
void setStationUplink(const StationUplink& uplink);
std::string uplinkState();

// The station with its web page: with --web, the page's server is bound
// before any worker starts (an address in use ends the station, exit 2),
// answers on a thread of its own while the station runs, and is closed when
// the station ends. Without --web, the station alone.
#pragma once

struct Options;

int runWebStation(const Options& options);

// Who else looks at the station: one watcher, set by the entry point before
// the station runs (the web page). It is told, on the station's thread, of
// each worker event the station has taken and of each turn of the station's
// loop, when it may read the slots and the tally. It changes nothing and
// returns at once: the station's loop never waits for a watcher's reader.
#pragma once
#include <cstdint>
#include <string>

#include "station/slots.h"
#include "station/worker_events.h"

struct StationWatcher {
    // After the slot has taken `event`; `line` is the worker's event line as written.
    void (*eventTaken)(const Slot& slot, const WorkerEvent& event, const std::string& line) = nullptr;
    void (*loopTurned)(int64_t nowMs) = nullptr;
};

void watchStation(const StationWatcher& watcher);

void tellEventTaken(const Slot& slot, const WorkerEvent& event, const std::string& line);
void tellLoopTurned(int64_t nowMs);

/*
 * Holds one watcher by value and passes it each event and loop turn it is told of; an unset
 * callback is skipped, and a later watchStation replaces the earlier one.
 */
#include "station/station_watch.h"

namespace {

StationWatcher watcher;

}  // namespace

void watchStation(const StationWatcher& stationWatcher) { watcher = stationWatcher; }

void tellEventTaken(const Slot& slot, const WorkerEvent& event, const std::string& line) {
    if (watcher.eventTaken) watcher.eventTaken(slot, event, line);
}

void tellLoopTurned(int64_t nowMs) {
    if (watcher.loopTurned) watcher.loopTurned(nowMs);
}

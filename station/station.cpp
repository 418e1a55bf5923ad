#include "station/station.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/program.h"
#include "platform/platform.h"
#include "records/exit_codes.h"
#include "station/attempt_logs.h"
#include "station/live_view.h"
#include "station/slots.h"
#include "station/station_watch.h"
#include "station/unit_memory.h"
#include "station/workers.h"

namespace {

// The system's port list is read again at this pace, so that a USB unit
// plugged in is seen within about a second.
constexpr int64_t PORT_LIST_PERIOD_MS = 1000;
// The longest wait for a worker's output: the view's clock and the slots'
// checks are looked at in between.
constexpr uint32_t LONGEST_WAIT_MS = 250;

std::vector<std::string> chosenPorts;
std::vector<std::string> chosenLabels;
// For tests: the pace, in milliseconds, at which a finished unit is asked again.
constexpr const char* RECHECK_VARIABLE = "ZR48_RECHECK_MS";
int handledStopRequests = 0;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int stationError(const std::string& error) {
    std::fprintf(stderr, "zr48-update: %s\n%s", error.c_str(), USAGE_HINT);
    return EXIT_USAGE;
}

void lookAtPorts(int64_t now) {
    matchSlotsToPorts(chosenPorts.empty() ? platformListPorts() : chosenPorts, now, chosenLabels);
    for (Slot& slot : stationSlots) notePortAccess(slot, platformPortAccess(slot.port), now);
}

int64_t doneRecheckPace() {
    const char* text = std::getenv(RECHECK_VARIABLE);
    const long long ms = text ? std::atoll(text) : 0;
    return ms > 0 ? ms : DONE_RECHECK_MS;
}

void takeStopRequests() {
    const int requests = platformStopRequests();
    if (requests == handledStopRequests) return;
    if (handledStopRequests == 0) {
        stationLimits.stopping = true;
        showStationLine("Stopping: no new unit starts; the running ones finish. Ctrl+C again ends them.");
    }
    if (requests >= 2) {
        bool ending = false;
        for (Slot& slot : stationSlots)
            if (slot.working && !slot.worker.endedByStation) {
                endWorker(slot);
                ending = true;
            }
        if (ending) showStationLine("Ending the running workers: their units are recorded as interrupted.");
    }
    handledStopRequests = requests;
}

// While no unit is welcome, a worker that is still looking for one is let
// go: nothing but the probe has been said on its port.
void endSearchingWorkers() {
    for (Slot& slot : stationSlots)
        if (slot.working && !slot.searchOver && !slot.identified) endWorker(slot);
}

void startWorkers(int64_t now) {
    for (Slot& slot : stationSlots)
        if (slotReadyForWorker(slot, now)) startWorker(slot, now);
}

void takeWorkerOutput(int64_t now) {
    for (Slot& slot : stationSlots) {
        if (!slot.working) continue;
        readWorker(slot, now);
        collectWorker(slot, now);
    }
}

StationUplink stationUplink;

}  // namespace

void setStationUplink(const StationUplink& uplink) { stationUplink = uplink; }

std::string uplinkState() { return stationUplink.state ? stationUplink.state() : ""; }

int runStation(const Options& options) {
    std::string error;
    // Refused before any worker starts, as a single run refuses them before it sends a byte.
    if (!openAttemptRecords(options, error)) return stationError(error);
    if (!prepareAttemptLogs(options.reportDir, error)) return stationError(error);
    setWorkerSettings(
        {platformExecutablePath(), options.recordsPath, options.reportDir, options.operatorName, !options.noVerify});
    chosenPorts = options.ports;
    chosenLabels = options.portLabels;
    resetUnitMemory(options.again);
    if (!options.recordsPath.empty()) rememberUnitsOfLedger(options.recordsPath);
    setDoneRecheckMs(doneRecheckPace());
    handledStopRequests = 0;
    platformWatchStopRequests();
    resetSlots(nowMs());
    stationLimits.maxUnits = options.maxUnits;
    beginView();
    int64_t nextPortLook = 0;
    for (;;) {
        int64_t now = nowMs();
        if (now >= nextPortLook) {
            lookAtPorts(now);
            nextPortLook = now + PORT_LIST_PERIOD_MS;
        }
        takeStopRequests();
        if (newUnitsWelcome()) startWorkers(now);
        else endSearchingWorkers();
        if (stationDone()) break;
        updateView(now);
        tellLoopTurned(now);
        platformWaitForPipes(workerPipes(), LONGEST_WAIT_MS);
        takeWorkerOutput(nowMs());
        answerUnitsWaitingForFleet(nowMs());
    }
    if (stationUplink.finish) {
        showStationLine("Sending the ledger's last lines to the fleet (at most 5 s)");
        stationUplink.finish();
    }
    tellLoopTurned(nowMs());
    closeView(nowMs());
    // A unit whose ledger line or report could not be written is missing
    // from the records a script goes by: not a run that ended well.
    return stationTally.failed > 0 || stationTally.unrecorded > 0 ? EXIT_UPDATE_FAILED : EXIT_RUN_ENDED;
}

#include "station/slots.h"

#include <algorithm>

#include "records/exit_codes.h"
#include "records/utc_time.h"
#include "station/unit_memory.h"

std::vector<Slot> stationSlots;
Tally stationTally;
StationLimits stationLimits;
std::vector<FinishedAttempt> finishedAttempts;
std::vector<FinishedAttempt> unrecordedPlacements;
// Only appended to while the station runs; the view empties it.
std::vector<SlotChange> slotChanges;

namespace {

int64_t doneRecheckMs = DONE_RECHECK_MS;
constexpr int64_t MS_PER_HOUR = 3600000;
constexpr int64_t SHORTEST_RATE_SPAN_MS = 60000;
constexpr int PROGRESS_LINE_STEP = 10;
const std::string DEVICE_FOLDER = "/dev/";
const char* const VERIFICATION_STEP = "verification";

// The steps of the dialogue a technician follows; the search and the
// identification come before the unit is known.
bool stepOfAttempt(const std::string& step) { return step != "search" && step != "identification"; }

void noteChange(const Slot& slot, ChangeKind kind, const std::string& detail) {
    slotChanges.push_back({slot.port, slot.label, slot.serial, kind, detail, "", "", "", 0});
}

void setUnavailable(Slot& slot, SlotPhase phase, const std::string& note, int64_t nowMs) {
    // Noted only when the phase changes, so a port that stays denied or busy does not repeat its
    // line at every look. The next check moves on each time.
    if (slot.phase != phase) noteChange(slot, ChangeKind::PortState, note);
    slot.phase = phase;
    slot.note = note;
    slot.nextCheckMs = nowMs + UNAVAILABLE_RECHECK_MS;
}

// The finished unit has left the slot: whatever answers there next is a new unit.
void forgetUnit(Slot& slot) {
    slot.done = false;
    slot.doneSerial.clear();
    slot.attemptPort.clear();
}

// Whatever is neither passed nor "not due" counts as failed, "interrupted" and "not found"
// included.
void countResult(const std::string& result) {
    if (result == "passed") ++stationTally.passed;
    else if (result == "not due") ++stationTally.notDue;
    else ++stationTally.failed;
}

// The result of a session: its end event's, or what its exit says.
std::string sessionResult(const Slot& slot, int exitCode) {
    // The order matters: a worker the station ended counts as interrupted even if it reported a
    // result, and the exit code is asked only when no end event came.
    if (slot.worker.endedByStation) return "interrupted";
    if (!slot.endResult.empty()) return slot.endResult;
    if (exitCode == EXIT_DEVICE_NOT_FOUND) return "not found";
    // Ended by a signal, or by another program, before it could tell.
    return exitCode >= 128 ? "interrupted" : "failed";
}

// The row of an attempt, for the slot its unit came back in.
void copyAttemptRow(Slot& to, const Slot& from) {
    to.serial = from.serial;
    to.software = from.software;
    to.bootloader = from.bootloader;
    to.step = from.step;
    to.percent = from.percent;
    to.result = from.result;
    to.updatedAt = from.updatedAt;
    to.errors = from.errors;
    to.unwritten = from.unwritten;
    to.attemptStartMs = from.attemptStartMs;
    to.attemptEndMs = from.attemptEndMs;
    to.otherUnitAnswered = from.otherUnitAnswered;
}

// The slots the unit came back in while its attempt ran in `attempt`.
bool followsAttempt(const Slot& slot, const Slot& attempt) {
    return &slot != &attempt && slot.done && !slot.attemptPort.empty() && slot.attemptPort == attempt.port &&
           slot.doneSerial == attempt.serial;
}

// The unit is where it came back: that slot's row shows how its attempt ended.
void showEndWhereTheUnitIs(const Slot& attempt) {
    for (Slot& slot : stationSlots) {
        if (!followsAttempt(slot, attempt)) continue;
        copyAttemptRow(slot, attempt);
        slot.attemptPort.clear();
        slotChanges.push_back({slot.port, slot.label, slot.serial, ChangeKind::Result, attempt.result, attempt.step,
                               attempt.errors, attempt.unwritten, attempt.attemptEndMs - attempt.attemptStartMs});
    }
}

void finishAttempt(Slot& slot, const std::string& result, int64_t nowMs) {
    countResult(result);
    slot.result = result;
    slot.errors = slot.sessionErrors;
    slot.unwritten = slot.sessionUnwritten;
    slot.attemptEndMs = nowMs;
    slot.otherUnitAnswered = !slot.endAfterSerial.empty() && slot.endAfterSerial != slot.serial;
    slot.done = true;
    slot.doneSerial = slot.serial;
    slot.phase = SlotPhase::Done;
    noteUnitResult(slot.serial, result, utcTimeText(std::chrono::system_clock::now()));
    finishedAttempts.push_back({slot.port, slot.label, slot.serial, result, slot.step, slot.errors, slot.unwritten, nowMs});
    slotChanges.push_back({slot.port, slot.label, slot.serial, ChangeKind::Result, result, slot.step, slot.errors,
                           slot.unwritten, nowMs - slot.attemptStartMs});
    showEndWhereTheUnitIs(slot);
}

// The unit's row, as of an attempt that has just begun.
void showUnit(Slot& slot, const WorkerEvent& identified, int64_t nowMs) {
    slot.note.clear();
    slot.serial = identified.serial;
    slot.software = identified.software;
    slot.bootloader = identified.bootloader;
    slot.step.clear();
    slot.percent = 0;
    slot.result.clear();
    slot.updatedAt.clear();
    slot.errors.clear();
    slot.unwritten.clear();
    slot.attemptStartMs = nowMs;
    slot.attemptEndMs = 0;
    slot.otherUnitAnswered = false;
}

Slot* attemptElsewhere(const Slot& slot, const std::string& serial) {
    for (Slot& other : stationSlots)
        if (&other != &slot && other.working && other.accepted && other.serial == serial) return &other;
    return nullptr;
}

// A USB unit that restarts after its new bootloader comes back under another
// port name while its worker still waits for it or verifies it: the same
// attempt, shown here as it goes on there, and then as it ended.
void followUnit(Slot& slot, const Slot& attempt) {
    copyAttemptRow(slot, attempt);
    slot.note.clear();
    slot.done = true;
    slot.doneSerial = attempt.serial;
    slot.attemptPort = attempt.port;
    slot.phase = SlotPhase::Done;
}

// The slots the unit came back in show its verification, and are asked at
// once when it begins rather than at their next re-check.
void askFollowingSlotsNow(const Slot& attempt, int64_t nowMs) {
    for (Slot& slot : stationSlots)
        if (followsAttempt(slot, attempt)) {
            slot.step = attempt.step;
            if (!slot.working) slot.nextCheckMs = nowMs;
        }
}

// A unit that passed with this package before: answered N, its placement
// recorded as declined, and then only asked its serial number while it stays.
void declineAsUpdated(Slot& slot, const WorkerEvent& identified, const std::string& updatedAt, int64_t nowMs) {
    showUnit(slot, identified, nowMs);
    slot.result = "declined";
    slot.updatedAt = updatedAt;
    slot.attemptEndMs = nowMs;
    slot.declineReason = "already updated " + updatedAt;
    slot.done = true;
    slot.doneSerial = slot.serial;
    slot.phase = SlotPhase::Done;
    ++stationTally.alreadyUpdated;
    slotChanges.push_back({slot.port, slot.label, slot.serial, ChangeKind::AlreadyUpdated, updatedAt, "", "", "", 0});
}

// What the worker could not write, in the station's words, the reason before
// the path so that a cut row keeps it.
std::string unwrittenText(const WorkerEvent& event) {
    const std::string what = event.record == "report" ? "report" : "ledger's " + event.record + " line";
    return what + " not written: " + event.reason + " (" + event.path + ")";
}

void noteUnwritten(Slot& slot, const WorkerEvent& event) {
    slot.sessionUnwritten += (slot.sessionUnwritten.empty() ? "" : "; ") + unwrittenText(event);
}

// A session that was no attempt and could not write its records (the ended
// line of a placement answered N): its own line and its place in the summary.
void tellUnrecordedPlacement(Slot& slot, int64_t nowMs) {
    // The row of a unit updated before shows it.
    if (slot.done && slot.doneSerial == slot.sessionSerial) slot.unwritten = slot.sessionUnwritten;
    unrecordedPlacements.push_back(
        {slot.port, slot.label, slot.sessionSerial, "declined", "", "", slot.sessionUnwritten, nowMs});
    slotChanges.push_back({slot.port, slot.label, slot.sessionSerial, ChangeKind::Unwritten, slot.sessionUnwritten,
                           "", "", "", 0});
}

}  // namespace

// "/dev/ttyUSB0" becomes "ttyUSB0" and "/dev/pts/3" becomes "pts/3"; a name without the prefix,
// such as "COM3", stays whole.
std::string shortPortName(const std::string& port) {
    if (port.compare(0, DEVICE_FOLDER.size(), DEVICE_FOLDER) == 0) return port.substr(DEVICE_FOLDER.size());
    return port;
}

std::string slotName(const std::string& port, const std::string& label) {
    return label.empty() ? shortPortName(port) : label;
}

void setDoneRecheckMs(int64_t ms) { doneRecheckMs = ms; }

void resetSlots(int64_t nowMs) {
    stationSlots.clear();
    stationTally = {};
    stationTally.startMs = nowMs;
    stationLimits = {};
    finishedAttempts.clear();
    unrecordedPlacements.clear();
    slotChanges.clear();
}

void matchSlotsToPorts(const std::vector<std::string>& ports, int64_t nowMs,
                       const std::vector<std::string>& labels) {
    for (Slot& slot : stationSlots)
        slot.listed = std::find(ports.begin(), ports.end(), slot.port) != ports.end();
    stationSlots.erase(std::remove_if(stationSlots.begin(), stationSlots.end(),
                                      [](const Slot& slot) { return !slot.listed && !slot.working; }),
                       stationSlots.end());
    for (size_t i = 0; i < ports.size(); ++i) {
        auto found = std::find_if(stationSlots.begin(), stationSlots.end(),
                                  [&](const Slot& slot) { return slot.port == ports[i]; });
        if (found != stationSlots.end()) continue;
        Slot slot;
        slot.port = ports[i];
        if (i < labels.size()) slot.label = labels[i];
        slot.nextCheckMs = nowMs;
        // In the list's order: after the slot of the port before it.
        auto at = stationSlots.begin();
        if (i > 0)
            at = std::find_if(stationSlots.begin(), stationSlots.end(),
                              [&](const Slot& s) { return s.port == ports[i - 1]; }) + 1;
        stationSlots.insert(at, slot);
    }
}

void notePortAccess(Slot& slot, PortAccess access, int64_t nowMs) {
    if (slot.working) return;
    switch (access) {
    case PortAccess::Missing:
        forgetUnit(slot);
        if (slot.phase != SlotPhase::NoPort) noteChange(slot, ChangeKind::PortState, "no such port");
        slot.phase = SlotPhase::NoPort;
        slot.note.clear();
        return;
    case PortAccess::Denied:
        setUnavailable(slot, SlotPhase::Denied, "permission denied: add the user to the dialout group, then log in again",
                       nowMs);
        return;
    case PortAccess::Present:
        if (slot.phase != SlotPhase::NoPort && slot.phase != SlotPhase::Denied) return;
        noteChange(slot, ChangeKind::PortState, "port present");
        slot.phase = SlotPhase::Empty;
        slot.note.clear();
        slot.nextCheckMs = nowMs;
        return;
    }
}

// Busy and finished slots pass too once their time has come, which is how they are asked again.
bool slotReadyForWorker(const Slot& slot, int64_t nowMs) {
    return slot.listed && !slot.working && slot.phase != SlotPhase::NoPort && slot.phase != SlotPhase::Denied &&
           nowMs >= slot.nextCheckMs;
}

void beginSession(Slot& slot, int64_t nowMs) {
    slot.working = true;
    slot.searchOver = false;
    slot.identified = false;
    slot.sessionSerial.clear();
    slot.accepted = false;
    slot.recheck = false;
    slot.declineReason.clear();
    slot.busySeen = false;
    slot.sessionErrors.clear();
    slot.sessionUnwritten.clear();
    slot.endResult.clear();
    slot.endAfterSerial.clear();
    slot.worker = WorkerProcess();
    slot.worker.startMs = nowMs;
    // A finished unit's row, and a busy port's, stay as they are while the
    // port is asked again.
    if (slot.phase != SlotPhase::Done && slot.phase != SlotPhase::Busy) {
        slot.phase = SlotPhase::Checking;
        slot.note.clear();
    }
}

char answerForUnit(Slot& slot, const WorkerEvent& identified, int64_t nowMs) {
    slot.identified = true;
    slot.sessionSerial = identified.serial;
    if (slot.done && identified.serial == slot.doneSerial) {
        slot.recheck = true;
        return KEY_RECHECK;
    }
    if (const Slot* attempt = attemptElsewhere(slot, identified.serial)) {
        followUnit(slot, *attempt);
        slot.recheck = true;
        return KEY_RECHECK;
    }
    if (!newUnitsWelcome()) {
        slot.note = stationLimits.stopping ? "not started: stopping" : "not started: max units";
        slot.declineReason = slot.note;
        return KEY_NO;
    }
    const std::string updatedAt = unitUpdatedAt(identified.serial);
    if (!updatedAt.empty()) {
        declineAsUpdated(slot, identified, updatedAt, nowMs);
        return KEY_NO;
    }
    forgetUnit(slot);
    slot.accepted = true;
    slot.phase = SlotPhase::Updating;
    showUnit(slot, identified, nowMs);
    noteChange(slot, ChangeKind::Found, "software " + slot.software + ", bootloader " + slot.bootloader);
    return KEY_YES;
}

bool attemptRunsElsewhere(const Slot& slot) { return slot.phase == SlotPhase::Done && !slot.attemptPort.empty(); }

Slot* verificationAwaiting(Slot& slot, const WorkerEvent& identified) {
    if (!slot.recheck) return nullptr;
    Slot* attempt = attemptElsewhere(slot, identified.serial);
    if (!attempt || attempt->step != VERIFICATION_STEP || !followsAttempt(slot, *attempt)) return nullptr;
    noteChange(slot, ChangeKind::AnsweredHere, slotName(attempt->port, attempt->label));
    return attempt;
}

void takeWorkerEvent(Slot& slot, const WorkerEvent& event, int64_t nowMs) {
    switch (event.kind) {
    case EventKind::Step:
        if (event.step == "search" && event.state == "ok") slot.searchOver = true;
        if (!slot.accepted || event.state != "run" || !stepOfAttempt(event.step)) return;
        slot.step = event.step;
        noteChange(slot, ChangeKind::StepBegun, event.step);
        if (event.step == VERIFICATION_STEP) askFollowingSlotsNow(slot, nowMs);
        return;
    case EventKind::Progress: {
        if (!slot.accepted || event.percent <= slot.percent) return;
        const bool nextTenth = event.percent / PROGRESS_LINE_STEP > slot.percent / PROGRESS_LINE_STEP;
        slot.percent = event.percent;
        if (nextTenth) noteChange(slot, ChangeKind::Progress, std::to_string(event.percent / 10 * 10) + "%");
        return;
    }
    case EventKind::Error:
        slot.sessionErrors += (slot.sessionErrors.empty() ? "" : "; ") + event.text;
        return;
    case EventKind::Port:
        // The worker's open tells what no look from outside can: the port is held.
        if (event.portState == "busy") {
            slot.busySeen = true;
            setUnavailable(slot, SlotPhase::Busy, "busy: another program holds the port", nowMs);
        }
        return;
    case EventKind::Unwritten: noteUnwritten(slot, event); return;
    case EventKind::End:
        slot.endResult = event.result;
        slot.endAfterSerial = event.afterSerial;
        return;
    case EventKind::Identified:
    case EventKind::Unknown: return;
    }
}

void endSession(Slot& slot, int exitCode, int64_t nowMs) {
    slot.working = false;
    const std::string result = sessionResult(slot, exitCode);
    if (!slot.sessionUnwritten.empty()) ++stationTally.unrecorded;
    if (slot.accepted) {
        finishAttempt(slot, result, nowMs);
        slot.nextCheckMs = nowMs + doneRecheckMs;
        return;
    }
    if (slot.searchOver && !slot.identified && !slot.done) {
        // A unit answered and ended its session before it told its serial
        // number (a device fault): it has finished, nameless.
        slot.serial.clear();
        slot.software.clear();
        slot.bootloader.clear();
        slot.step = "identification";
        slot.attemptStartMs = slot.worker.startMs;
        finishAttempt(slot, result, nowMs);
        slot.nextCheckMs = nowMs + doneRecheckMs;
        return;
    }
    if (!slot.sessionUnwritten.empty()) tellUnrecordedPlacement(slot, nowMs);
    if (slot.busySeen) {
        slot.nextCheckMs = nowMs + UNAVAILABLE_RECHECK_MS;
        return;
    }
    slot.phase = slot.done ? SlotPhase::Done : SlotPhase::Empty;
    slot.nextCheckMs = nowMs + (slot.done ? doneRecheckMs : EMPTY_RECHECK_MS);
}

int finishedUnits() { return stationTally.passed + stationTally.failed + stationTally.notDue; }

int unitsInAttempt() {
    int count = 0;
    for (const Slot& slot : stationSlots) count += slot.working && slot.accepted;
    return count;
}

bool anyWorkerRunning() {
    for (const Slot& slot : stationSlots)
        if (slot.working) return true;
    return false;
}

bool newUnitsWelcome() {
    if (stationLimits.stopping) return false;
    // Running attempts count against the limit, so it cannot be overshot: with a limit of 5, 3
    // finished and 2 running, 5 < 5 is false. A limit of 0 means none.
    return stationLimits.maxUnits == 0 || finishedUnits() + unitsInAttempt() < stationLimits.maxUnits;
}

bool stationDone() {
    const bool enough = stationLimits.maxUnits > 0 && finishedUnits() >= stationLimits.maxUnits;
    // Waits for workers that are only looking for a unit as well.
    return (stationLimits.stopping || enough) && !anyWorkerRunning();
}

double unitsPerHour(int64_t nowMs) {
    // The span is at least a minute, which tames the rate at the start: one unit after 20 s gives
    // 3600000 / 60000 = 60 an hour, not 180.
    const int64_t span = std::max(nowMs - stationTally.startMs, SHORTEST_RATE_SPAN_MS);
    return double(finishedUnits()) * double(MS_PER_HOUR) / double(span);
}

/*
 * Turns the station's live state into a JSON snapshot and a numbered queue of event-stream
 * messages. The watcher's two callbacks fill them: a worker's event becomes one message, and a
 * turn of the loop replaces the snapshot and queues it as well when more than clock and progress
 * has changed. Readers copy out under feedLock, resuming after the number they last saw, or
 * starting from a snapshot when the queue no longer reaches back that far. beginStationFeed has to
 * come before the first callback, since it sets the clocks and the id prefix that the rest builds
 * on.
 */
#include "web/station_feed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "records/json_text.h"
#include "records/program_identity.h"
#include "records/utc_time.h"
#include "station/station.h"

namespace {

using Json = nlohmann::ordered_json;

// The chart's points and the failed units the page lists: the latest only.
constexpr size_t TIMELINE_POINTS = 500;
constexpr size_t LISTED_FAILURES = 50;
// A reconnecting client is owed at most this many bytes of kept changes.
constexpr size_t KEPT_BYTES = 2 * 1024 * 1024;

const char* const ERROR_JOIN = "; ";

// Guards the snapshot, its shape, the queue and the numbering. A turn of the loop reads hostName,
// startedAt and startedMs without it, so these must not change once the loop runs.
std::mutex feedLock;
std::string snapshotBody;
std::string shapeOfLastSnapshot;
std::deque<FeedMessage> kept;
size_t keptBytes = 0;
uint64_t lastNumber = 0;
// Ids are "<station>-<number>": an id from an earlier run of the station is
// never taken for one of this run's.
std::string stationId;
std::string hostName;
WallTime startedAt;
int64_t startedMs = 0;
// Read without feedLock, so it is to be set before changes are added; null means nobody is told.
void (*listener)() = nullptr;

// Splits at each ERROR_JOIN: "a; b" gives "a" and "b". An empty text gives no lines, and a
// separator at the very end adds no empty one. An error that itself contains the separator comes
// out as two lines.
std::vector<std::string> errorLines(const std::string& joined) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < joined.size();) {
        size_t end = joined.find(ERROR_JOIN, at);
        if (end == std::string::npos) end = joined.size();
        lines.push_back(joined.substr(at, end - at));
        at = end + std::string(ERROR_JOIN).size();
    }
    return lines;
}

std::string slotLabel(const Slot& slot) { return slotName(slot.port, slot.label); }

// Whole seconds, rounded down: 1999 ms counts as 1. An attempt that runs elsewhere is tested
// before Done, so that its clock goes on counting although this slot's own phase has ended.
int64_t attemptSeconds(const Slot& slot, int64_t nowMs) {
    if (slot.phase == SlotPhase::Updating || attemptRunsElsewhere(slot)) return (nowMs - slot.attemptStartMs) / 1000;
    if (slot.phase == SlotPhase::Done) return (slot.attemptEndMs - slot.attemptStartMs) / 1000;
    return 0;
}

// The lines of a unit's row: none for a slot without a unit.
Json rowLines(bool unit, const std::string& joined) {
    // Starts as an array so that no lines are sent as [] and not as null.
    Json lines = Json::array();
    if (unit)
        for (const std::string& line : errorLines(joined)) lines.push_back(line);
    return lines;
}

// Unit fields are filled only while updating or done, so in other phases a row shows no values
// still held by the slot. Errors come from the session until the attempt is done, then from the
// attempt's own result.
Json slotJson(const Slot& slot, int64_t nowMs) {
    const bool unit = slot.phase == SlotPhase::Updating || slot.phase == SlotPhase::Done;
    const bool done = slot.phase == SlotPhase::Done;
    return {{"port", slot.port},
            {"slot", slotLabel(slot)},
            {"serial", unit ? slot.serial : ""},
            {"software", unit ? slot.software : ""},
            {"bootloader", unit ? slot.bootloader : ""},
            {"step", unit ? slot.step : ""},
            {"percent", unit ? slot.percent : 0},
            {"state", slotState(slot)},
            {"seconds", attemptSeconds(slot, nowMs)},
            {"errors", rowLines(unit, done ? slot.errors : slot.sessionErrors)},
            {"unwritten", rowLines(unit, done ? slot.unwritten : slot.sessionUnwritten)},
            {"note", slot.note}};
}

// Adds the steady-clock time elapsed since the start to the wall time taken then, so a computer
// clock set during the run does not shift these times: startedMs + 90000 is always 90 s after
// startedAt.
std::string wallTimeOf(int64_t stationMs) {
    return utcTimeText(startedAt + std::chrono::milliseconds(stationMs - startedMs));
}

// A unit whose records could not all be written is listed whatever its
// result: the factory's records lack it. So is a placement answered N whose
// ended line was lost, as the summary lists it.
bool listedAsFailure(const FinishedAttempt& attempt) {
    return attempt.result == "failed" || attempt.result == "interrupted" || !attempt.unwritten.empty();
}

Json failureJson(const FinishedAttempt& attempt) {
    return {{"serial", attempt.serial},
            {"port", attempt.port},
            {"slot", slotName(attempt.port, attempt.label)},
            {"result", attempt.result},
            {"step", attempt.step},
            {"at", wallTimeOf(attempt.endMs)},
            {"errors", errorLines(attempt.errors)},
            {"unwritten", errorLines(attempt.unwritten)}};
}

// Newest first, of the finished attempts and the placements, each kept in
// the order they ended.
Json failuresJson() {
    // A merge of two lists from their newest ends, which needs no sorting: attempts ended at 10
    // and 40 and a placement at 30 come out as 40, 30, 10. Attempts are filtered by
    // listedAsFailure, placements are all taken.
    auto attempt = finishedAttempts.rbegin();
    auto placement = unrecordedPlacements.rbegin();
    Json failures = Json::array();
    while (failures.size() < LISTED_FAILURES) {
        while (attempt != finishedAttempts.rend() && !listedAsFailure(*attempt)) ++attempt;
        const bool attemptsLeft = attempt != finishedAttempts.rend();
        const bool placementsLeft = placement != unrecordedPlacements.rend();
        if (!attemptsLeft && !placementsLeft) break;
        // On equal end times the attempt goes first. The tests for what is left keep either
        // iterator from being read past its end.
        if (attemptsLeft && (!placementsLeft || attempt->endMs >= placement->endMs))
            failures.push_back(failureJson(*attempt++));
        else
            failures.push_back(failureJson(*placement++));
    }
    return failures;
}

// [seconds since the start, result] of the latest finished units, oldest first.
Json timelineJson() {
    Json points = Json::array();
    // With 620 attempts this starts at 120 and gives the last 500. The comparison comes first
    // because the subtraction is unsigned and would wrap for a shorter list.
    const size_t first = finishedAttempts.size() > TIMELINE_POINTS ? finishedAttempts.size() - TIMELINE_POINTS : 0;
    for (size_t i = first; i < finishedAttempts.size(); ++i)
        points.push_back({(finishedAttempts[i].endMs - startedMs) / 1000, finishedAttempts[i].result});
    return points;
}

// Reads the station's own data without a lock, so it belongs on the station's thread. It must not
// take feedLock either: beginStationFeed calls it with the lock held.
Json snapshotJson(int64_t nowMs) {
    Json slots = Json::array();
    for (const Slot& slot : stationSlots) slots.push_back(slotJson(slot, nowMs));
    return {{"format", 1},
            {"host", hostName},
            {"startedAt", utcTimeText(startedAt)},
            {"package",
             {{"software", packageSoftwareVersion()},
              {"bootloader", packageBootloaderVersion()},
              {"language", packageLanguageName()}}},
            {"counters",
             {{"passed", stationTally.passed},
              {"failed", stationTally.failed},
              {"notDue", stationTally.notDue},
              {"notRecorded", stationTally.unrecorded},
              {"running", unitsInAttempt()}}},
            {"unitsPerHour", std::round(unitsPerHour(nowMs) * 10) / 10},
            {"slots", slots},
            {"failures", failuresJson()},
            {"timeline", timelineJson()},
            {"fleet", uplinkState().empty() ? Json() : Json(uplinkState())}};
}

// What a snapshot holds apart from the clock and the progress, which the
// events carry: when it changes, the clients are sent the new snapshot.
std::string shapeOf(const Json& snapshot) {
    // Works on a copy, as the caller still sends the full snapshot. A slot going from 41 to 42
    // percent leaves the shape equal; a counter, a state or a new timeline point changes it.
    Json shape = snapshot;
    shape.erase("unitsPerHour");
    for (Json& slot : shape["slots"]) {
        slot.erase("seconds");
        slot.erase("percent");
        slot.erase("step");
    }
    return jsonText(shape);
}

// The blank line at the end is what makes a browser deliver the event. `data` must be a single
// line, since a line break in it would end the field early.
std::string messageText(const std::string& id, const std::string& kind, const std::string& data) {
    return "id: " + id + "\nevent: " + kind + "\ndata: " + data + "\n\n";
}

std::string idOf(uint64_t number) { return stationId + "-" + std::to_string(number); }

// Under the lock.
void keep(const std::string& kind, const std::string& data) {
    // Numbers rise by one with no gaps, which lets changesAfter and changesAbove tell from the
    // oldest number alone whether anything is missing.
    ++lastNumber;
    kept.push_back({lastNumber, messageText(idOf(lastNumber), kind, data)});
    keptBytes += kept.back().text.size();
    // Drops the oldest until both limits hold. A message larger than KEPT_BYTES removes even
    // itself; keptBytes is then 0, which ends the loop before front() is called on an empty queue,
    // and its number stays used.
    while (kept.size() > KEPT_CHANGES || keptBytes > KEPT_BYTES) {
        keptBytes -= kept.front().text.size();
        kept.pop_front();
    }
}

// To be called with feedLock released: the lock is not recursive, so a listener that reads the
// feed on this thread would otherwise block on it.
void tellListener() {
    if (listener) listener();
}

const char* eventName(EventKind kind) {
    switch (kind) {
    case EventKind::Identified: return "identified";
    case EventKind::Step: return "step";
    case EventKind::Progress: return "progress";
    case EventKind::Error: return "error";
    case EventKind::Port: return "port";
    case EventKind::Unwritten: return "unwritten";
    case EventKind::End: return "end";
    case EventKind::Unknown: break;
    }
    return nullptr;
}

// The changes of an attempt, and the port a worker could not open; a
// session that only asks a finished unit its serial number changes nothing.
void onEventTaken(const Slot& slot, const WorkerEvent& event, const std::string& line) {
    const char* name = eventName(event.kind);
    if (!name || (!slot.accepted && event.kind != EventKind::Port)) return;
    // Parses without exceptions: a malformed line gives a discarded value, which is no object and
    // is dropped below.
    Json data = Json::parse(line, nullptr, false);
    if (!data.is_object()) return;
    // Set after parsing, so the station's own port and slot name replace any that the worker's
    // line carries.
    data["port"] = slot.port;
    data["slot"] = slotLabel(slot);
    {
        std::lock_guard<std::mutex> hold(feedLock);
        keep(name, jsonText(data));
    }
    tellListener();
}

void onLoopTurned(int64_t nowMs) {
    // Built before the lock is taken, so readers wait only for the swaps and the queueing.
    const Json snapshot = snapshotJson(nowMs);
    std::string body = jsonText(snapshot);
    std::string shape = shapeOf(snapshot);
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(feedLock);
        // Replaced at every turn, so the snapshot's seconds and percents stay current even when no
        // event is sent. It has to precede keep, which queues the new body.
        snapshotBody.swap(body);
        if (shape != shapeOfLastSnapshot) {
            shapeOfLastSnapshot.swap(shape);
            keep("snapshot", snapshotBody);
            changed = true;
        }
    }
    if (changed) tellListener();
}

// With station id 5000, "5000-7" gives 7 and sets `ours`; "5000-", "4999-7" and "5000-7x" give 0
// and leave it false, so 0 alone does not tell a refusal from the id "5000-0".
uint64_t numberIn(const std::string& lastEventId, bool& ours) {
    ours = false;
    const std::string prefix = stationId + "-";
    if (lastEventId.compare(0, prefix.size(), prefix) != 0 || lastEventId.size() == prefix.size()) return 0;
    uint64_t number = 0;
    for (size_t i = prefix.size(); i < lastEventId.size(); ++i) {
        const char c = lastEventId[i];
        // Checked before multiplying: the largest number let through, times 10 plus 9, still fits
        // in 64 bits.
        if (c < '0' || c > '9' || number > UINT64_MAX / 10 - 1) return 0;
        number = number * 10 + uint64_t(c - '0');
    }
    ours = true;
    return number;
}

}  // namespace

void beginStationFeed(const std::string& host) {
    std::lock_guard<std::mutex> hold(feedLock);
    hostName = host;
    startedAt = std::chrono::system_clock::now();
    // Taken right after startedAt, as wallTimeOf treats the two as the same moment on two clocks.
    startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    stationId = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   startedAt.time_since_epoch())
                                   .count());
    kept.clear();
    keptBytes = 0;
    lastNumber = 0;
    // An empty shape equals no real one, so the first turn always queues a snapshot.
    shapeOfLastSnapshot.clear();
    // Comes last because it uses the host and start times set above; it gives stationSnapshot a
    // body before the first turn.
    snapshotBody = jsonText(snapshotJson(startedMs));
}

StationWatcher stationFeedWatcher() { return {onEventTaken, onLoopTurned}; }

void setFeedListener(void (*changed)()) { listener = changed; }

std::string stationSnapshot() {
    std::lock_guard<std::mutex> hold(feedLock);
    return snapshotBody;
}

bool changesAfter(const std::string& lastEventId, std::vector<FeedMessage>& messages, uint64_t& number) {
    std::lock_guard<std::mutex> hold(feedLock);
    bool ours = false;
    number = numberIn(lastEventId, ours);
    // The oldest kept message must follow the one the client saw.
    const uint64_t oldest = kept.empty() ? lastNumber + 1 : kept.front().number;
    // With 5 to 9 kept, a client that saw 4 gets all five, while one that saw 3 is refused because
    // 4 is gone. With nothing kept and 9 the last number, only a client at 9 passes, with no
    // messages. On false, `messages` is left as it was.
    if (!ours || number > lastNumber || number + 1 < oldest) return false;
    messages.clear();
    for (const FeedMessage& message : kept)
        if (message.number > number) messages.push_back(message);
    return true;
}

bool changesAbove(uint64_t number, std::vector<FeedMessage>& messages) {
    std::lock_guard<std::mutex> hold(feedLock);
    messages.clear();
    // Nothing new is a success even when the queue is empty, which the next line would refuse.
    if (number == lastNumber) return true;
    if (kept.empty() || kept.front().number > number + 1) return false;
    // Walks back from the newest and stops at the first one already seen, so the cost follows what
    // is new and not the queue's length; the reversal restores sending order.
    for (auto it = kept.rbegin(); it != kept.rend() && it->number > number; ++it) messages.push_back(*it);
    std::reverse(messages.begin(), messages.end());
    return true;
}

FeedMessage snapshotMessage() {
    std::lock_guard<std::mutex> hold(feedLock);
    // Reuses the last number without taking a new one, so this message is not queued and the
    // client continues with the next change after that id.
    return {lastNumber, messageText(idOf(lastNumber), "snapshot", snapshotBody)};
}

std::string slotState(const Slot& slot) {
    switch (slot.phase) {
    case SlotPhase::NoPort: return "no port";
    case SlotPhase::Denied: return "denied";
    case SlotPhase::Busy: return "busy";
    case SlotPhase::Empty: return "empty";
    case SlotPhase::Checking: return "checking";
    case SlotPhase::Updating: return "updating";
    // A finished slot whose unit is in an attempt elsewhere reads as updating, in step with
    // attemptSeconds, which keeps counting for it.
    case SlotPhase::Done: return attemptRunsElsewhere(slot) ? "updating" : slot.result;
    }
    return "";
}

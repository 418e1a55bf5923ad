#include "web/station_feed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "records/error_words.h"
#include "records/json_text.h"
#include "records/program_identity.h"
#include "records/utc_time.h"
#include "station/live_view.h"
#include "station/station.h"

namespace {

using Json = nlohmann::ordered_json;

// The chart's points and the failed units the page lists: the latest only.
constexpr size_t TIMELINE_POINTS = 500;
constexpr size_t LISTED_FAILURES = 50;
// A reconnecting client is owed at most this many bytes of kept changes.
constexpr size_t KEPT_BYTES = 2 * 1024 * 1024;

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
void (*listener)() = nullptr;

std::string slotLabel(const Slot& slot) { return slotName(slot.port, slot.label); }

int64_t attemptSeconds(const Slot& slot, int64_t nowMs) {
    if (slot.phase == SlotPhase::Updating || attemptRunsElsewhere(slot)) return (nowMs - slot.attemptStartMs) / 1000;
    if (slot.phase == SlotPhase::Done) return (slot.attemptEndMs - slot.attemptStartMs) / 1000;
    return 0;
}

// The lines of a unit's row: none for a slot without a unit.
Json rowLines(bool unit, const std::string& joined) {
    Json lines = Json::array();
    if (unit)
        for (const std::string& line : errorLinesOf(joined)) lines.push_back(line);
    return lines;
}

const char* const PAGE_ARROW = " \u2192 ";

// The step column: the step in progress (the bootloader's install with its
// time left), and once the attempt is over how it ended.
std::string stepText(const Slot& slot, int64_t nowMs) {
    if (slot.phase == SlotPhase::Updating || attemptRunsElsewhere(slot)) {
        const std::string wait = waitWords(slot, nowMs);
        return wait.empty() ? slot.step : wait;
    }
    if (slot.phase != SlotPhase::Done) return "";
    if (slot.result == "not due") return "nothing due";
    const bool stopped = slot.result == "failed" || slot.result == "interrupted";
    return slot.result + (stopped && !slot.step.empty() ? " at " + slot.step : std::string());
}

// A finished unit's lines as the page shows them: the headline, its
// repeated lines once with their count, and why a unit updated before was
// answered N.
void addPlainWords(Json& row, const Slot& slot, bool unit, int64_t nowMs) {
    const Json lines = rowLines(unit, slot.phase == SlotPhase::Done ? slot.errors : slot.sessionErrors);
    row["headline"] = unit ? slotHeadline(slot) : "";
    row["lines"] = countedLines(lines.get<std::vector<std::string>>());
    const bool updatedBefore = unit && !slot.updatedAt.empty();
    row["reason"] = updatedBefore ? "updated with this package " + slot.updatedAt + ", answered N" : "";
    Json after = nullptr;
    if (unit && !slot.afterSoftware.empty())
        after = {{"software", versionWords(slot.afterSoftware)}, {"bootloader", versionWords(slot.afterBootloader)}};
    row["after"] = after;
    row["versions"] = unit ? versionsWords(slot, PAGE_ARROW) : "";
    row["wait"] = unit ? waitWords(slot, nowMs) : "";
    row["stepText"] = stepText(slot, nowMs);
}

Json slotJson(const Slot& slot, int64_t nowMs) {
    const bool unit = slot.phase == SlotPhase::Updating || slot.phase == SlotPhase::Done;
    const bool done = slot.phase == SlotPhase::Done;
    Json row = {{"port", slot.port},
                {"slot", slotLabel(slot)},
                {"serial", unit ? slot.serial : ""},
                {"software", unit ? versionWords(slot.software) : ""},
                {"bootloader", unit ? versionWords(slot.bootloader) : ""},
                {"step", unit ? slot.step : ""},
                {"percent", unit ? slot.percent : 0},
                {"state", slotState(slot)},
                {"seconds", attemptSeconds(slot, nowMs)},
                {"errors", rowLines(unit, done ? slot.errors : slot.sessionErrors)},
                {"unwritten", rowLines(unit, done ? slot.unwritten : slot.sessionUnwritten)},
                {"note", slot.note}};
    addPlainWords(row, slot, unit, nowMs);
    return row;
}

std::string wallTimeOf(int64_t stationMs) {
    return utcTimeText(startedAt + std::chrono::milliseconds(stationMs - startedMs));
}

Json failureJson(const FinishedAttempt& attempt) {
    return {{"serial", attempt.serial},
            {"port", attempt.port},
            {"slot", slotName(attempt.port, attempt.label)},
            {"result", attempt.result},
            {"step", attempt.step},
            {"at", wallTimeOf(attempt.endMs)},
            {"errors", errorLinesOf(attempt.errors)},
            {"unwritten", errorLinesOf(attempt.unwritten)},
            {"headline", attempt.result == "passed"
                             ? std::string()
                             : outcomeHeadline(attempt.result, attempt.step, errorLinesOf(attempt.errors))},
            {"lines", countedLines(errorLinesOf(attempt.errors))}};
}

// Newest first, of the finished attempts and the placements, each kept in
// the order they ended.
Json failuresJson() {
    auto attempt = finishedAttempts.rbegin();
    auto placement = unrecordedPlacements.rbegin();
    Json failures = Json::array();
    while (failures.size() < LISTED_FAILURES) {
        while (attempt != finishedAttempts.rend() && !listedAsFailure(*attempt)) ++attempt;
        const bool attemptsLeft = attempt != finishedAttempts.rend();
        const bool placementsLeft = placement != unrecordedPlacements.rend();
        if (!attemptsLeft && !placementsLeft) break;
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
    const size_t first = finishedAttempts.size() > TIMELINE_POINTS ? finishedAttempts.size() - TIMELINE_POINTS : 0;
    for (size_t i = first; i < finishedAttempts.size(); ++i)
        points.push_back({(finishedAttempts[i].endMs - startedMs) / 1000, finishedAttempts[i].result});
    return points;
}

Json snapshotJson(int64_t nowMs) {
    Json slots = Json::array();
    for (const Slot& slot : stationSlots) slots.push_back(slotJson(slot, nowMs));
    const UnitCounts units = unitCounts();
    return {{"format", 1},
            {"host", hostName},
            {"startedAt", utcTimeText(startedAt)},
            {"package",
             {{"software", packageSoftwareVersion()},
              {"bootloader", packageBootloaderVersion()},
              {"language", packageLanguageName()}}},
            {"counters",
             {{"passed", units.passed},
              {"failed", units.failed},
              {"notDue", units.notDue},
              {"notRecorded", stationTally.unrecorded},
              {"running", unitsInAttempt()},
              {"alreadyUpdated", units.alreadyUpdated},
              {"passedAfterFailure", units.passedAfterFailure},
              {"units", units.units},
              {"attempts", units.attempts}}},
            {"unitsPerHour", std::round(unitsPerHour(nowMs) * 10) / 10},
            {"slots", slots},
            {"failures", failuresJson()},
            {"timeline", timelineJson()},
            {"fleet", uplinkState().empty() ? Json() : Json(uplinkState())}};
}

// What a snapshot holds apart from the clock and the progress, which the
// events carry: when it changes, the clients are sent the new snapshot.
std::string shapeOf(const Json& snapshot) {
    Json shape = snapshot;
    shape.erase("unitsPerHour");
    for (Json& slot : shape["slots"]) {
        slot.erase("seconds");
        slot.erase("percent");
        slot.erase("step");
    }
    return jsonText(shape);
}

std::string messageText(const std::string& id, const std::string& kind, const std::string& data) {
    return "id: " + id + "\nevent: " + kind + "\ndata: " + data + "\n\n";
}

std::string idOf(uint64_t number) { return stationId + "-" + std::to_string(number); }

// Under the lock.
void keep(const std::string& kind, const std::string& data) {
    ++lastNumber;
    kept.push_back({lastNumber, messageText(idOf(lastNumber), kind, data)});
    keptBytes += kept.back().text.size();
    while (kept.size() > KEPT_CHANGES || keptBytes > KEPT_BYTES) {
        keptBytes -= kept.front().text.size();
        kept.pop_front();
    }
}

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
    // The snapshot carries the time left.
    case EventKind::Wait: break;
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
    Json data = Json::parse(line, nullptr, false);
    if (!data.is_object()) return;
    data["port"] = slot.port;
    data["slot"] = slotLabel(slot);
    // An erased version reads as a person reads it; the ledger keeps what the unit told.
    for (const char* version : {"software", "bootloader"})
        if (data.contains(version) && data[version].is_string())
            data[version] = versionWords(data[version].get<std::string>());
    {
        std::lock_guard<std::mutex> hold(feedLock);
        keep(name, jsonText(data));
    }
    tellListener();
}

void onLoopTurned(int64_t nowMs) {
    const Json snapshot = snapshotJson(nowMs);
    std::string body = jsonText(snapshot);
    std::string shape = shapeOf(snapshot);
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(feedLock);
        snapshotBody.swap(body);
        if (shape != shapeOfLastSnapshot) {
            shapeOfLastSnapshot.swap(shape);
            keep("snapshot", snapshotBody);
            changed = true;
        }
    }
    if (changed) tellListener();
}

uint64_t numberIn(const std::string& lastEventId, bool& ours) {
    ours = false;
    const std::string prefix = stationId + "-";
    if (lastEventId.compare(0, prefix.size(), prefix) != 0 || lastEventId.size() == prefix.size()) return 0;
    uint64_t number = 0;
    for (size_t i = prefix.size(); i < lastEventId.size(); ++i) {
        const char c = lastEventId[i];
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
    startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    stationId = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   startedAt.time_since_epoch())
                                   .count());
    kept.clear();
    keptBytes = 0;
    lastNumber = 0;
    shapeOfLastSnapshot.clear();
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
    if (!ours || number > lastNumber || number + 1 < oldest) return false;
    messages.clear();
    for (const FeedMessage& message : kept)
        if (message.number > number) messages.push_back(message);
    return true;
}

bool changesAbove(uint64_t number, std::vector<FeedMessage>& messages) {
    std::lock_guard<std::mutex> hold(feedLock);
    messages.clear();
    if (number == lastNumber) return true;
    if (kept.empty() || kept.front().number > number + 1) return false;
    for (auto it = kept.rbegin(); it != kept.rend() && it->number > number; ++it) messages.push_back(*it);
    std::reverse(messages.begin(), messages.end());
    return true;
}

FeedMessage snapshotMessage() {
    std::lock_guard<std::mutex> hold(feedLock);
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
    case SlotPhase::Done: return attemptRunsElsewhere(slot) ? "updating" : slot.result;
    }
    return "";
}

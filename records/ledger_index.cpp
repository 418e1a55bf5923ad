/*
 * Records are kept as a flat list in the ledger's order, threaded into one forward chain for each
 * serial number, while their text stays on disk. A look runs readOn, which checks by size and kept
 * tail that the file is still the one indexed, passes the appended lines through takeLineFields to
 * takeRecord, then moves indexedEnd and the tail on together. The lookups at the end answer from
 * that state and go back to the file just for the end time of a passed attempt.
 */
#include "records/ledger_index.h"

#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/firmware_package.h"
#include "records/ledger_reading.h"
#include "platform/platform.h"

namespace {

using nlohmann::json;

constexpr uint32_t NONE = UINT32_MAX;
// The last bytes read are kept: a ledger whose bytes there differ was replaced.
constexpr size_t KEPT_TAIL = 64;

struct Place {
    uint64_t offset;
    uint32_t nextOfUnit;   // the unit's next record, NONE for its last
    bool ended;
};

struct Unit {
    uint32_t first = NONE;
    uint32_t last = NONE;
    uint32_t changed = NONE;   // its latest start or pass with this package
    bool passed = false;
};

// Guards the state below. The helpers in this namespace expect it to be held and must not lock it
// themselves, since std::mutex is not recursive.
std::mutex indexLock;
std::string ledgerPath;
uint64_t indexedEnd = 0;
std::string tail;   // the ledger's bytes just before indexedEnd
std::vector<Place> places;
std::unordered_map<std::string, Unit> units;

void forgetAll() {
    indexedEnd = 0;
    tail.clear();
    places.clear();
    units.clear();
}

// With this package, a start at byte 0 and a pass at 300 leave `changed` on the record at 300 and
// `passed` true; a start at 900 then makes it false, and a failed end after that changes neither.
void takeRecord(const RecordFields& record, uint64_t offset) {
    // The record's fields are views that end with the callback, so the serial is copied into the
    // key.
    Unit& unit = units[std::string(record.serial)];
    const uint32_t place = uint32_t(places.size());
    places.push_back({offset, NONE, record.record == "ended"});
    if (unit.last != NONE) places[unit.last].nextOfUnit = place;
    else unit.first = place;
    unit.last = place;
    if (record.packageSha != packageSha256()) return;
    // A started update leaves the unit's state unknown until its end says
    // otherwise; an attempt that sent no update (declined, nothing due, or
    // ended before its answer) leaves it as it was.
    if (record.record == "started") {
        unit.passed = false;
        unit.changed = place;
    } else if (record.result == "passed") {
        unit.passed = true;
        unit.changed = place;
    }
}

bool tailStillThere(std::ifstream& in) {
    // With no tail kept, the file's size is the one check left.
    if (tail.empty()) return true;
    std::string bytes(tail.size(), '\0');
    in.seekg(std::streamoff(indexedEnd - tail.size()));
    in.read(&bytes[0], std::streamsize(bytes.size()));
    return in.gcount() == std::streamsize(bytes.size()) && bytes == tail;
}

void keepTail(std::ifstream& in) {
    const uint64_t length = std::min<uint64_t>(indexedEnd, KEPT_TAIL);
    tail.assign(size_t(length), '\0');
    // Reading to the end of the file left the stream failed, and a seek on a failed stream does
    // nothing.
    in.clear();
    in.seekg(std::streamoff(indexedEnd - length));
    in.read(&tail[0], std::streamsize(length));
    if (in.gcount() != std::streamsize(length)) tail.clear();
}

void readOn() {
    std::ifstream in(platformPath(ledgerPath), std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const uint64_t size = uint64_t(std::streamoff(in.tellg()));
    // Forgetting sets indexedEnd to 0, so the reading below then begins at the first byte.
    if (size < indexedEnd || !tailStillThere(in)) forgetAll();
    if (size == indexedEnd) return;
    const uint64_t end = forEachLedgerLine(in, indexedEnd, true, [](const LedgerLine& line) {
        takeLineFields(line, [](const RecordFields& record, const RecordPlace& place) { takeRecord(record, place.offset); });
    });
    // No line was completed: the unfinished one is read again at the next look.
    if (end == indexedEnd) return;
    indexedEnd = end;
    keepTail(in);
}

}  // namespace

void indexLedger(const std::string& path) {
    std::lock_guard<std::mutex> hold(indexLock);
    forgetAll();
    ledgerPath = path;
    if (!ledgerPath.empty()) readOn();
}

std::string indexedLedger() {
    std::lock_guard<std::mutex> hold(indexLock);
    return ledgerPath;
}

void followLedger() {
    std::lock_guard<std::mutex> hold(indexLock);
    if (!ledgerPath.empty()) readOn();
}

uint64_t ledgerIndexedBytes() {
    std::lock_guard<std::mutex> hold(indexLock);
    return indexedEnd;
}

LedgerUnitState ledgerUnitState(const std::string& serial) {
    std::lock_guard<std::mutex> hold(indexLock);
    auto it = units.find(serial);
    if (it == units.end() || it->second.changed == NONE) return {};
    const uint64_t changedAt = places[it->second.changed].offset;
    LedgerUnitState state{"", int64_t(changedAt)};
    if (!it->second.passed) return state;
    std::ifstream in(platformPath(ledgerPath), std::ios::binary);
    // The text is copied before the parsed record, a temporary, is gone.
    state.passedEnd = std::string(textIn(recordAt(in, changedAt), "end"));
    return state;
}

std::vector<uint64_t> endedRecordPlaces(const std::string& serial) {
    std::lock_guard<std::mutex> hold(indexLock);
    std::vector<uint64_t> found;
    if (serial.empty()) {
        for (size_t i = places.size(); i-- > 0;)
            if (places[i].ended) found.push_back(places[i].offset);
        return found;
    }
    auto it = units.find(serial);
    if (it == units.end()) return found;
    for (uint32_t i = it->second.first; i != NONE; i = places[i].nextOfUnit)
        if (places[i].ended) found.push_back(places[i].offset);
    // The chain runs from oldest to newest, so the result is turned round.
    return {found.rbegin(), found.rend()};
}

#include "station/unit_memory.h"

#include <map>

#include "records/ledger_index.h"

namespace {

bool updateAgain = false;

// What this station's own sessions told of a unit, and how much of the
// ledger had been read then: a line appended after it (another station's)
// tells more recent news.
struct Noted {
    std::string passedAt;   // "" when it failed or was interrupted
    uint64_t ledgerBytes = 0;
};
std::map<std::string, Noted> noted;

}  // namespace

void resetUnitMemory(bool again) {
    updateAgain = again;
    noted.clear();
    indexLedger("");
}

void rememberUnitsOfLedger(const std::string& path) { indexLedger(path); }

void noteUnitResult(const std::string& serial, const std::string& result, const std::string& endTime) {
    if (serial.empty() || (result != "passed" && result != "failed" && result != "interrupted")) return;
    followLedger();
    noted[serial] = {result == "passed" ? endTime : "", ledgerIndexedBytes()};
}

std::string unitUpdatedAt(const std::string& serial) {
    if (updateAgain) return "";
    // Another station on the same ledger may have updated the unit since.
    followLedger();
    const LedgerUnitState ledger = ledgerUnitState(serial);
    auto it = noted.find(serial);
    if (it != noted.end() && int64_t(it->second.ledgerBytes) > ledger.changedAt) return it->second.passedAt;
    return ledger.passedEnd;
}

/*
 * Maps serial numbers to the time they passed, filled from the ledger and from ended attempts;
 * updateAgain hides the map's answers but does not stop it being filled.
 */
#include "station/unit_memory.h"

#include <map>

#include "records/passed_units.h"

namespace {

bool updateAgain = false;
std::map<std::string, std::string> passedAt;

}  // namespace

void resetUnitMemory(bool again) {
    updateAgain = again;
    passedAt.clear();
}

// Replaces the whole map, so results noted before this call are lost.
void rememberUnitsOfLedger(const std::string& path) { passedAt = unitsPassedInLedger(path); }

void noteUnitResult(const std::string& serial, const std::string& result, const std::string& endTime) {
    takeAttemptResult(passedAt, serial, result, endTime);
}

std::string unitUpdatedAt(const std::string& serial) {
    if (updateAgain) return "";
    auto it = passedAt.find(serial);
    return it == passedAt.end() ? std::string() : it->second;
}

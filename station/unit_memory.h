// The units this package has been written into, by serial number: those
// that passed in the ledger of --records, and in this station. A unit that
// failed, or whose update was begun and never ended, is updated again.
#pragma once
#include <string>

// Forgets every unit; with `again`, no unit is remembered at all (--again).
void resetUnitMemory(bool again);
// Reads the units from the ledger at `path`: its lines for this package,
// oldest first. A line that is no record is passed over.
void rememberUnitsOfLedger(const std::string& path);
// The unit's attempt has ended with `result` at `endTime` (UTC, as the ledger writes it).
void noteUnitResult(const std::string& serial, const std::string& result, const std::string& endTime);
// The time the unit passed with this package, "" when it has not.
std::string unitUpdatedAt(const std::string& serial);

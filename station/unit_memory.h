// The units this package has been written into, by serial number: those
// that passed in the ledger of --records (read as it grows, so that what
// another station on the same ledger did is known too), and in this
// station. A unit that failed, or whose update was begun and never ended, is
// updated again. The latest news of a unit counts, the ledger's or this
// station's.
#pragma once
#include <string>

// Forgets every unit; with `again`, no unit is remembered at all (--again).
void resetUnitMemory(bool again);
// Follows the ledger at `path` (its index, records/ledger_index.h): its
// lines for this package, oldest first, glued records included. A line that
// is no record is passed over.
void rememberUnitsOfLedger(const std::string& path);
// The unit's attempt has ended with `result` at `endTime` (UTC, as the ledger writes it).
void noteUnitResult(const std::string& serial, const std::string& result, const std::string& endTime);
// The time the unit passed with this package, "" when it has not; the
// ledger's lines appended since the last look are read first.
std::string unitUpdatedAt(const std::string& serial);

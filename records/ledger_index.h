// An index of the ledger, kept while a station runs: for each serial number
// the places of its records and whether its latest update with this
// program's package passed, so that a unit's page reads only that unit's
// lines and the station knows the units that passed elsewhere too. It
// follows the file's growth: each look reads only what was appended since
// the last one, as other stations on the same ledger append; a ledger
// replaced or cut is read again from its start. The station's loop and its
// page's server both use it: each call takes its lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Begins the index of the ledger at `path` ("" forgets it) and reads it.
void indexLedger(const std::string& path);
// The ledger that is indexed, "" when none.
std::string indexedLedger();
// Reads what was appended since the last look; the whole ledger again when
// it was replaced or cut meanwhile. Lines still being appended wait.
void followLedger();
// Where the index has read up to: the bytes of the ledger it holds.
uint64_t ledgerIndexedBytes();

// The unit's latest record that changes what it holds with this package:
// "started" (an update begun: unknown until it ends) or an ended line that
// passed. `passedEnd` is the end of that passed attempt (UTC, as the ledger
// writes it), "" when the latest is a start or there is none; `changedAt`
// is where that record lies, -1 when the ledger tells nothing of the unit.
struct LedgerUnitState {
    std::string passedEnd;
    int64_t changedAt = -1;
};
LedgerUnitState ledgerUnitState(const std::string& serial);

// The places of the "ended" records of `serial` ("" for every unit's), newest first.
std::vector<uint64_t> endedRecordPlaces(const std::string& serial);

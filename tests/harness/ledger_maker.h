// A ledger of many attempts made quickly, for the benchmark and the tests of
// big ledgers: its lines as the updater writes them (fields in its order,
// ASCII), a started and an ended line for each update, the ended lines of
// parallel slots landing a few lines after their starts.
#pragma once
#include <cstdint>
#include <string>

// Writes `attempts` attempts to `path` (replaced); false when it cannot be
// written. Units come back now and then: about 0.7 serial numbers an attempt.
bool makeLedger(const std::string& path, uint64_t attempts);
// The same lines in memory, the attempts made at `host` (it names them and their ids).
std::string madeLedgerText(uint64_t attempts, const std::string& host = "station-pc-07");
// The serial number of the unit of attempt `i`, as the ledger shows it.
std::string madeSerial(uint64_t i, uint64_t attempts);

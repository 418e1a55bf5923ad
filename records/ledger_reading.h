// Reading the ledger back (--history, --export-csv): its records in the
// order of their lines. A line cut short (a full disk, a power cut) is left
// out with a warning, and no whole record after it is lost, also one that an
// older program glued to it.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct LedgerReading {
    std::vector<nlohmann::json> records;   // in the ledger's order
    std::vector<size_t> brokenLines;       // numbers (from 1) of the lines that are, or begin with, no record
};

// The records of the ledger's text. With `only` not empty, just the lines
// that hold that text are read (a unit's serial number): a whole line
// without it is skipped unread, a broken one is still told.
LedgerReading readLedgerText(const std::string& text, const std::string& only = "");

// The ledger's text read from `path`; false, with one line on standard error
// naming the option '--records', when it cannot be read.
bool readLedgerFile(const std::string& path, std::string& text);

// One warning a broken line, on standard error.
void warnBrokenLines(const std::string& path, const std::vector<size_t>& brokenLines);

// --history: one unit's attempts from the ledger, oldest first, one line each.
#pragma once
#include <istream>
#include <string>
#include <vector>

// "ZR-12AB34CD" from a serial number as the version report shows it, in either
// case, with "ZR-", "ZR" or neither, its leading zeros left out or not, blanks
// around it, as the station page's search takes it ("e1" is ZR-000000E1);
// "" when it is none.
std::string serialAsShown(const std::string& text);

struct HistoryLines {
    std::vector<std::string> attempts;   // oldest first, without line ends
    std::vector<size_t> unreadable;      // numbers (from 1) of the broken lines that may be the unit's
};
// The attempts of `serial` (as shown) in the ledger read from `ledger`, line
// by line: only the unit's own lines are parsed. An attempt with a "started"
// line and no "ended" line reads as interrupted.
HistoryLines historyOf(const std::string& serial, std::istream& ledger);

// Prints them for --history: a heading line, then one line per attempt, on
// standard output; the unreadable lines on standard error. The exit code:
// 0, or 2 with one line on standard error when the ledger cannot be read.
int printHistory(const std::string& serial, const std::string& ledgerPath);

// --export-csv: the ledger's finished attempts as CSV for a spreadsheet or
// another system (RFC 4180: fields quoted where they must be, CR LF line
// ends; UTF-8), a header row first, oldest first, one row per ended line.
#pragma once
#include <string>
#include <vector>

// Whether `date` is a day as --since takes it, YYYY-MM-DD.
bool isSinceDate(const std::string& date);

// The CSV of the attempts in the ledger's text that ended on a unit, from the
// day `since` (UTC, "" for all) on, by their start.
std::string ledgerCsv(const std::string& ledgerText, const std::string& since, std::vector<size_t>& brokenLines);

// Prints it on standard output, the ledger's broken lines on standard error.
// The exit code: 0, or 2 with one line on standard error when the ledger
// cannot be read.
int printLedgerCsv(const std::string& ledgerPath, const std::string& since);

// --export-csv: the ledger's finished attempts as CSV for a spreadsheet or
// another system (RFC 4180: fields quoted where they must be, CR LF line
// ends; UTF-8), a header row first, oldest first, one row per ended line.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The export's columns, for every writer of its rows (the fleet's CSV puts
// its station before them): the header's names, an ended line's cells, and
// a row of cells as one CSV line with its line end.
std::vector<std::string> ledgerCsvHeader();
std::vector<std::string> ledgerCsvCells(const nlohmann::json& ended);
std::string csvLine(const std::vector<std::string>& fields);

// Whether `date` is a day as --since takes it, YYYY-MM-DD.
bool isSinceDate(const std::string& date);

// An export under way: the places of its rows, read in a first pass over the
// ledger and sorted by their starts, and how far it has come. Each row is
// read again from the ledger when its turn comes, so that the export holds
// no more than its rows' places (16 bytes a row) whatever the ledger's size.
struct CsvRowPlace {
    int64_t start;      // the start's digits, or below zero a place in oddStarts
    uint64_t offset;    // where the ended line's record begins
};
struct LedgerCsv {
    std::ifstream ledger;   // opened by the caller
    std::vector<CsvRowPlace> rows;
    std::vector<std::string> oddStarts;   // starts written otherwise than the ledger writes them
    std::vector<size_t> brokenLines;
    uint64_t rowsReadTo = 0;   // how far the first pass has come
    size_t linesRead = 0;
    bool rowsRead = false;
    size_t next = 0;
    bool headerWritten = false;
};

// The first pass: reads the ledger for the attempts that ended on a unit,
// from the day `since` (UTC, "" for all) on, about `bytes` of it at a time
// (a reader that must stay free to stop, such as the page's downloads), the
// rows sorted once it is through. True once it is through.
bool readLedgerCsvRows(LedgerCsv& csv, const std::string& since, uint64_t bytes = UINT64_MAX);
// Appends the next rows (the header row first) to `piece`, some 64 KiB of
// them; false once the last row is in.
bool nextLedgerCsvPiece(LedgerCsv& csv, std::string& piece);

// Prints it on standard output, the ledger's broken lines on standard error.
// The exit code: 0, or 2 with one line on standard error when the ledger
// cannot be read.
int printLedgerCsv(const std::string& ledgerPath, const std::string& since);

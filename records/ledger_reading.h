// Reading the ledger back (--history, --export-csv, the station's memory and
// its page): its records in the order of their lines, read piece by piece,
// never whole. A line cut short (a full disk, a power cut) is left out with a
// warning, and no whole record after it is lost, also one that an older
// program glued to it. Every reader takes a line's records through
// takeLineRecords, so that they all see the same records.
#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// A line longer than this is no record of ours: it is told as broken and
// skipped without being held.
inline constexpr size_t LONGEST_LEDGER_LINE = 4 * 1024 * 1024;

// One line of the ledger: its text without the line end, where it begins
// (bytes from the file's start) and its number (from 1 at the first line read).
struct LedgerLine {
    std::string_view text;
    uint64_t offset = 0;
    size_t number = 0;
    bool overLong = false;   // longer than LONGEST_LEDGER_LINE: no text is kept
};

// Reads `in` from `offset` (a line's start) to its end in pieces of bounded
// size and hands each line to `take`. With `wholeLinesOnly` a last line
// without its line end is left for later (an append may be under way).
// With `bytes` it stops at the first line end after that many bytes, for a
// reader that goes on later from there. Returns where the next line begins:
// the end of the last line handed.
uint64_t forEachLedgerLine(std::istream& in, uint64_t offset, bool wholeLinesOnly,
                           const std::function<void(const LedgerLine&)>& take, uint64_t bytes = UINT64_MAX);

// Where a record's text lies in the file, to read it again alone.
struct RecordPlace {
    uint64_t offset = 0;
    size_t line = 0;
};
// The records of one line: the line itself when it is one; otherwise it is
// broken (false) and the record glued to its end, if any, is taken. With
// `only` not empty a whole line that does not hold that text is skipped
// unread (true, no record).
bool takeLineRecords(const LedgerLine& line, const std::string& only,
                     const std::function<void(nlohmann::json&, const RecordPlace&)>& take);

// The text from `offset` in `in` to its line's end: a record's text, read again by its place.
std::string recordTextAt(std::istream& in, uint64_t offset);
// The record whose text begins at `offset` in `in`; null when there is none.
nlohmann::json recordAt(std::istream& in, uint64_t offset);

struct LedgerReading {
    std::vector<nlohmann::json> records;   // in the ledger's order
    std::vector<size_t> brokenLines;       // numbers (from 1) of the lines that are, or begin with, no record
};

// The records of a ledger's text (in memory: for small texts and tests).
// With `only` not empty, just the lines that hold that text are read (a
// unit's serial number): a whole line without it is skipped unread, a broken
// one is still told.
LedgerReading readLedgerText(const std::string& text, const std::string& only = "");

// Opens the ledger at `path` for reading; false, with one line on standard
// error naming the option '--records', when it cannot be read.
bool openLedgerFile(const std::string& path, std::ifstream& in);

// One warning a broken line, on standard error.
void warnBrokenLines(const std::string& path, const std::vector<size_t>& brokenLines);

// The record's top-level string `name`, "" when absent or not a string; it
// lives as long as the record.
std::string_view textIn(const nlohmann::json& record, const char* name);

// What the station's index and the export's first pass need of a record:
// its top-level strings "record", "serial", "start", "result", "end" and the
// package's "sha256" ("" when absent or not a string), read without building
// the record where its line is as this program writes it. A line written
// otherwise is read whole, and `parsed` is then the record.
struct RecordFields {
    std::string_view record, serial, start, result, end, packageSha;
    const nlohmann::json* parsed = nullptr;
};
// The same records as takeLineRecords, as their fields.
bool takeLineFields(const LedgerLine& line, const std::function<void(const RecordFields&, const RecordPlace&)>& take);

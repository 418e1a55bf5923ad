#include "records/ledger_export.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "records/exit_codes.h"
#include "records/ledger_reading.h"
#include "records/run_record.h"

namespace {

using nlohmann::json;

constexpr const char* CSV_LINE_END = "\r\n";
// Between the error lines of one attempt, in its one cell.
constexpr const char* ERROR_SEPARATOR = "; ";
// Rows are handed on in pieces of about this size.
constexpr size_t CSV_PIECE_BYTES = 64 * 1024;

// A value as a cell's text: a string as it is, a number as JSON writes it,
// the strings of an array (the error lines) one after the other, anything
// missing or null empty.
std::string cellText(const json& record, const json::json_pointer& field) {
    if (!record.contains(field)) return "";
    const json& value = record.at(field);
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    std::string text;
    if (!value.is_array()) return text;
    for (const json& item : value) {
        if (!item.is_string()) continue;
        if (!text.empty()) text += ERROR_SEPARATOR;
        text += item.get<std::string>();
    }
    return text;
}

// The first step that failed, in the order of the run: "Phase-1".
std::string failedStepOf(const json& record) {
    const json steps = record.value("steps", json::object());
    if (!steps.is_object()) return "";
    for (int i = 1; i < RUN_STEP_COUNT; ++i) {
        const char* name = stepName(RunStep(i));
        if (steps.contains(name) && steps[name] == stepStatusName(StepStatus::Failed)) return name;
    }
    return "";
}

// What the unit reported when asked again: "3.2/1.4", with the serial
// number before it when another unit answered; empty when it was not asked.
std::string afterOf(const json& record) {
    const json after = record.value("after", json());
    if (!after.is_object()) return "";
    const std::string serial = cellText(after, json::json_pointer("/serial"));
    const std::string versions =
        cellText(after, json::json_pointer("/software")) + "/" + cellText(after, json::json_pointer("/bootloader"));
    const std::string shown = versions == "/" ? "" : versions;
    if (serial.empty() || serial == cellText(record, json::json_pointer("/serial"))) return shown;
    return shown.empty() ? serial : serial + " " + shown;
}

struct Column {
    const char* name;
    const char* field;   // a JSON pointer into the ended line
    std::string (*made)(const json& record) = nullptr;   // a cell made of several fields, in place of `field`
};
const Column COLUMNS[] = {
    {"time", "/start"},
    {"serial", "/serial"},
    {"result", "/result"},
    {"exit_code", "/exitCode"},
    {"slot", "/slot"},
    {"port", "/port"},
    {"host", "/host"},
    {"operator", "/operator"},
    {"software_before", "/before/software"},
    {"bootloader_before", "/before/bootloader"},
    {"package_software", "/package/software"},
    {"package_bootloader", "/package/bootloader"},
    {"package_sha256", "/package/sha256"},
    {"duration_s", "/durationSeconds"},
    {"error", "/errors"},
    {"attempt", "/attempt"},
    // Added after the first sixteen, which readers may take by their place.
    {"end", "/end"},
    {"failed_step", "", failedStepOf},
    {"after", "", afterOf},
    {"reason", "/reason"},
};

// A field quoted, its quotes doubled, when it holds a separator, a quote or a line end.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string startOf(const json& record) { return cellText(record, json::json_pointer("/start")); }

// A start as the ledger writes it, "2026-12-16T13:04:53.123Z", kept as its
// 17 digits: they sort as the text does. Any other text is kept whole in
// `odd`, and its key is its place there, below zero.
constexpr std::string_view START_FORM = "dddd-dd-ddTdd:dd:dd.dddZ";

int64_t startKey(const std::string& start, std::vector<std::string>& odd) {
    int64_t digits = 0;
    bool usual = start.size() == START_FORM.size();
    for (size_t i = 0; usual && i < start.size(); ++i) {
        if (START_FORM[i] != 'd') usual = start[i] == START_FORM[i];
        else if ((usual = std::isdigit(static_cast<unsigned char>(start[i])) != 0)) digits = digits * 10 + (start[i] - '0');
    }
    if (usual) return digits;
    odd.push_back(start);
    return -int64_t(odd.size());
}

std::string startText(int64_t key, const std::vector<std::string>& odd) {
    if (key < 0) return odd[size_t(-key - 1)];
    std::string text(START_FORM);
    for (size_t i = text.size(); i-- > 0;)
        if (text[i] == 'd') {
            text[i] = char('0' + key % 10);
            key /= 10;
        }
    return text;
}

bool startBefore(int64_t a, int64_t b, const std::vector<std::string>& odd) {
    if (a >= 0 && b >= 0) return a < b;
    return startText(a, odd) < startText(b, odd);
}

// Of the Gregorian calendar, month 1 to 12.
int daysInMonth(int year, int month) {
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

std::string csvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + csvField(fields[i]);
    return line + CSV_LINE_END;
}

std::vector<std::string> ledgerCsvHeader() {
    std::vector<std::string> names;
    for (const Column& column : COLUMNS) names.push_back(column.name);
    return names;
}

std::vector<std::string> ledgerCsvCells(const json& ended) {
    std::vector<std::string> cells;
    for (const Column& column : COLUMNS)
        cells.push_back(column.made ? column.made(ended) : cellText(ended, json::json_pointer(column.field)));
    return cells;
}

bool isSinceDate(const std::string& date) {
    constexpr const char* FORM = "dddd-dd-dd";
    if (date.size() != std::char_traits<char>::length(FORM)) return false;
    for (size_t i = 0; i < date.size(); ++i)
        if (FORM[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(date[i])) : date[i] != FORM[i]) return false;
    const int year = std::stoi(date.substr(0, 4));
    const int month = std::stoi(date.substr(5, 2));
    const int day = std::stoi(date.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

bool readLedgerCsvRows(LedgerCsv& csv, const std::string& since, uint64_t bytes) {
    if (csv.rowsRead) return true;
    size_t lastLine = csv.linesRead;
    const uint64_t end = forEachLedgerLine(
        csv.ledger, csv.rowsReadTo, false,
        [&](const LedgerLine& line) {
            lastLine = csv.linesRead + line.number;
            const bool whole = takeLineFields(line, [&](const RecordFields& record, const RecordPlace& place) {
                if (record.record != "ended") return;
                const std::string start = record.parsed ? startOf(*record.parsed) : std::string(record.start);
                // The times are UTC in ISO 8601: a day's text sorts before each of its times.
                if (start < since) return;
                csv.rows.push_back({startKey(start, csv.oddStarts), place.offset});
            });
            if (!whole) csv.brokenLines.push_back(lastLine);
        },
        bytes);
    csv.linesRead = lastLine;
    if (end == csv.rowsReadTo || end - csv.rowsReadTo < bytes) csv.rowsRead = true;
    csv.rowsReadTo = end;
    if (!csv.rowsRead) return false;
    // Appends of parallel attempts may land in another order than their starts.
    std::stable_sort(csv.rows.begin(), csv.rows.end(), [&](const CsvRowPlace& a, const CsvRowPlace& b) {
        return startBefore(a.start, b.start, csv.oddStarts);
    });
    return true;
}

bool nextLedgerCsvPiece(LedgerCsv& csv, std::string& piece) {
    if (!csv.headerWritten) {
        piece += csvLine(ledgerCsvHeader());
        csv.headerWritten = true;
    }
    for (; csv.next < csv.rows.size() && piece.size() < CSV_PIECE_BYTES; ++csv.next) {
        const json record = recordAt(csv.ledger, csv.rows[csv.next].offset);
        // Only a ledger replaced meanwhile has another text there.
        if (!record.is_null()) piece += csvLine(ledgerCsvCells(record));
    }
    return csv.next < csv.rows.size();
}

int printLedgerCsv(const std::string& ledgerPath, const std::string& since) {
    LedgerCsv csv;
    if (!openLedgerFile(ledgerPath, csv.ledger)) return EXIT_USAGE;
    readLedgerCsvRows(csv, since);
    warnBrokenLines(ledgerPath, csv.brokenLines);
    // The CSV's own CR LF, not the console's line ends.
    platformConsoleToStandardError();
    std::string piece;
    for (bool more = true; more;) {
        piece.clear();
        more = nextLedgerCsvPiece(csv, piece);
        std::fwrite(piece.data(), 1, piece.size(), stdout);
    }
    return EXIT_RUN_ENDED;
}

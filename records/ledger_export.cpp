#include "records/ledger_export.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "records/exit_codes.h"
#include "records/ledger_reading.h"

namespace {

using nlohmann::json;

constexpr const char* CSV_LINE_END = "\r\n";
// Between the error lines of one attempt, in its one cell.
constexpr const char* ERROR_SEPARATOR = "; ";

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

struct Column {
    const char* name;
    const char* field;   // a JSON pointer into the ended line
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
};

// A field quoted, its quotes doubled, when it holds a separator, a quote or a line end.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string csvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + csvField(fields[i]);
    return line + CSV_LINE_END;
}

std::vector<std::string> headerRow() {
    std::vector<std::string> names;
    for (const Column& column : COLUMNS) names.push_back(column.name);
    return names;
}

std::vector<std::string> rowOf(const json& ended) {
    std::vector<std::string> cells;
    for (const Column& column : COLUMNS) cells.push_back(cellText(ended, json::json_pointer(column.field)));
    return cells;
}

std::string startOf(const json& record) { return cellText(record, json::json_pointer("/start")); }

}  // namespace

bool isSinceDate(const std::string& date) {
    constexpr const char* FORM = "dddd-dd-dd";
    if (date.size() != std::char_traits<char>::length(FORM)) return false;
    for (size_t i = 0; i < date.size(); ++i)
        if (FORM[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(date[i])) : date[i] != FORM[i]) return false;
    const int month = std::stoi(date.substr(5, 2));
    const int day = std::stoi(date.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::string ledgerCsv(const std::string& ledgerText, const std::string& since, std::vector<size_t>& brokenLines) {
    LedgerReading reading = readLedgerText(ledgerText);
    brokenLines = reading.brokenLines;
    std::vector<json> ended;
    for (json& record : reading.records)
        // The times are UTC in ISO 8601: a day's text sorts before each of its times.
        if (cellText(record, json::json_pointer("/record")) == "ended" && startOf(record) >= since)
            ended.push_back(std::move(record));
    // Appends of parallel attempts may land in another order than their starts.
    std::stable_sort(ended.begin(), ended.end(), [](const json& a, const json& b) { return startOf(a) < startOf(b); });
    std::string csv = csvLine(headerRow());
    for (const json& record : ended) csv += csvLine(rowOf(record));
    return csv;
}

int printLedgerCsv(const std::string& ledgerPath, const std::string& since) {
    std::string ledgerText;
    if (!readLedgerFile(ledgerPath, ledgerText)) return EXIT_USAGE;
    std::vector<size_t> brokenLines;
    const std::string csv = ledgerCsv(ledgerText, since, brokenLines);
    warnBrokenLines(ledgerPath, brokenLines);
    // The CSV's own CR LF, not the console's line ends.
    platformConsoleToStandardError();
    std::fwrite(csv.data(), 1, csv.size(), stdout);
    return EXIT_RUN_ENDED;
}

#include "records/attempt_history.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "records/exit_codes.h"
#include "records/ledger_reading.h"

namespace {

using nlohmann::json;

constexpr const char* SERIAL_PREFIX = "ZR-";
constexpr size_t SERIAL_DIGITS = 8;
// Wide enough for "interrupted", the longest result.
constexpr size_t RESULT_WIDTH = 11;

struct Attempt {
    std::string id;
    json started;   // null until read
    json ended;
};

std::string text(const json& record, const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The attempt's fields from its ended line, or from its started line when it never ended.
const json& latest(const Attempt& attempt) { return attempt.ended.is_null() ? attempt.started : attempt.ended; }

// A run that is still going has no ended record either, so it reads as interrupted too.
std::string resultOf(const Attempt& attempt) {
    return attempt.ended.is_null() ? std::string("interrupted") : text(attempt.ended, "result");
}

std::string exitOf(const Attempt& attempt) {
    if (attempt.ended.is_null()) return "-";
    auto it = attempt.ended.find("exitCode");
    // The ledger stores null for a run without an exit code, which also shows as a dash.
    return it != attempt.ended.end() && it->is_number_integer() ? std::to_string(it->get<int>()) : "-";
}

std::string lineOf(const Attempt& attempt) {
    const json& record = latest(attempt);
    std::string result = resultOf(attempt);
    // Pads only: a 7-letter result gets 4 spaces, and max keeps resize from cutting a longer one.
    result.resize(std::max(result.size(), RESULT_WIDTH), ' ');
    std::string line = text(record, "start") + "  " + result + "  exit " + exitOf(attempt) + "  port " +
                       text(record, "port");
    auto before = record.find("before");
    if (before != record.end() && before->is_object())
        line += "  had software " + text(*before, "software") + " bootloader " + text(*before, "bootloader");
    if (!text(record, "operator").empty()) line += "  operator " + text(record, "operator");
    auto errors = record.find("errors");
    // Only the last error is shown, to keep the attempt on one line.
    if (errors != record.end() && errors->is_array() && !errors->empty() && errors->back().is_string())
        line += "  error: " + errors->back().get<std::string>();
    return line + "  attempt " + attempt.id;
}

}  // namespace

std::string serialAsShown(const std::string& given) {
    const size_t first = given.find_first_not_of(" \t");
    std::string digits = first == std::string::npos ? "" : given.substr(first, given.find_last_not_of(" \t") + 1 - first);
    for (char& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
    // "ZR-", or "ZR" as a search box is typed in: neither letter is a digit.
    if (digits.compare(0, 2, "ZR") == 0) digits.erase(0, digits.compare(0, 3, SERIAL_PREFIX) == 0 ? 3 : 2);
    if (digits.empty() || digits.size() > SERIAL_DIGITS || digits.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return std::string();
    return SERIAL_PREFIX + std::string(SERIAL_DIGITS - digits.size(), '0') + digits;
}

HistoryLines historyOf(const std::string& serial, std::istream& ledger) {
    HistoryLines history;
    std::vector<Attempt> attempts;
    auto takeRecord = [&](json& record, const RecordPlace&) {
        if (text(record, "serial") != serial || text(record, "attempt").empty()) return;
        const std::string id = text(record, "attempt");
        auto it = std::find_if(attempts.begin(), attempts.end(), [&](const Attempt& a) { return a.id == id; });
        if (it == attempts.end()) it = attempts.insert(attempts.end(), Attempt{id, nullptr, nullptr});
        (text(record, "record") == "started" ? it->started : it->ended) = std::move(record);
    };
    // Most lines are other units': they are skipped unread.
    forEachLedgerLine(ledger, 0, false, [&](const LedgerLine& line) {
        if (!takeLineRecords(line, serial, takeRecord)) history.unreadable.push_back(line.number);
    });
    // Appends of parallel attempts may land in another order than their starts.
    std::stable_sort(attempts.begin(), attempts.end(), [](const Attempt& a, const Attempt& b) {
        return text(latest(a), "start") < text(latest(b), "start");
    });
    for (const Attempt& attempt : attempts) history.attempts.push_back(lineOf(attempt));
    return history;
}

int printHistory(const std::string& serial, const std::string& ledgerPath) {
    std::ifstream ledger;
    if (!openLedgerFile(ledgerPath, ledger)) return EXIT_USAGE;
    const HistoryLines history = historyOf(serial, ledger);
    warnBrokenLines(ledgerPath, history.unreadable);
    if (history.attempts.empty()) std::printf("%s: no attempts in %s\n", serial.c_str(), ledgerPath.c_str());
    else
        std::printf("%s: %zu attempt%s in %s, oldest first\n", serial.c_str(), history.attempts.size(),
                    history.attempts.size() == 1 ? "" : "s", ledgerPath.c_str());
    for (const std::string& line : history.attempts) std::printf("%s\n", line.c_str());
    return EXIT_RUN_ENDED;
}

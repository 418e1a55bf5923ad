#include "records/ledger_reading.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using nlohmann::json;

// How every record's line begins (ledgerLine writes "record" first). Inside
// a JSON string the quotes would be escaped, so this marks a record's start.
constexpr const char* RECORD_START = "{\"record\":";

bool isRecord(const json& record) { return record.is_object() && record.contains("record"); }

// A line that an append begun on a cut line glued to it: its last record.
json gluedRecord(const std::string& line) {
    const size_t start = line.rfind(RECORD_START);
    if (start == std::string::npos || start == 0) return nullptr;
    json record = json::parse(line.substr(start), nullptr, false);
    return isRecord(record) ? record : json(nullptr);
}

// Lines that are whole begin and end as an object does; a line skipped unread must look whole.
bool looksWhole(const std::string& line) { return !line.empty() && line.front() == '{' && line.back() == '}'; }

}  // namespace

LedgerReading readLedgerText(const std::string& text, const std::string& only) {
    LedgerReading reading;
    size_t number = 0;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        ++number;
        if (line.empty()) continue;
        if (!only.empty() && line.find(only) == std::string::npos && looksWhole(line)) continue;
        json record = json::parse(line, nullptr, false);
        if (isRecord(record)) {
            reading.records.push_back(std::move(record));
            continue;
        }
        reading.brokenLines.push_back(number);
        record = gluedRecord(line);
        if (!record.is_null()) reading.records.push_back(std::move(record));
    }
    return reading;
}

bool readLedgerFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zr48-update: option '--records': cannot read %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    text = whole.str();
    return true;
}

void warnBrokenLines(const std::string& path, const std::vector<size_t>& brokenLines) {
    for (size_t number : brokenLines)
        std::fprintf(stderr, "zr48-update: %s: line %zu is no ledger record; left out\n", path.c_str(), number);
}

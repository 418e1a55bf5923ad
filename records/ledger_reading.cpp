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
constexpr std::string_view RECORD_START = "{\"record\":";
// What is read from the file at a time.
constexpr size_t READ_PIECE = 1024 * 1024;

bool isRecord(const json& record) { return record.is_object() && record.contains("record"); }

// Lines that are whole begin and end as an object does; a line skipped unread must look whole.
bool looksWhole(std::string_view line) { return !line.empty() && line.front() == '{' && line.back() == '}'; }

json parsed(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace

uint64_t forEachLedgerLine(std::istream& in, uint64_t offset, bool wholeLinesOnly,
                           const std::function<void(const LedgerLine&)>& take) {
    in.clear();
    in.seekg(std::streamoff(offset));
    std::string held;            // the start of a line whose end has not been read yet
    uint64_t lineStart = offset;
    uint64_t lineLength = 0;     // bytes of the current line read so far
    size_t number = 0;
    std::vector<char> piece(READ_PIECE);
    auto handOver = [&](std::string_view text) {
        take({text, lineStart, ++number, lineLength > LONGEST_LEDGER_LINE});
        lineStart += lineLength;
        lineLength = 0;
        held.clear();
    };
    while (in) {
        in.read(piece.data(), std::streamsize(piece.size()));
        const size_t got = size_t(in.gcount());
        if (got == 0) break;
        for (size_t begin = 0; begin < got;) {
            const char* found = static_cast<const char*>(std::memchr(piece.data() + begin, '\n', got - begin));
            const size_t end = found ? size_t(found - piece.data()) : got;
            const std::string_view part(piece.data() + begin, end - begin);
            lineLength += part.size();
            if (lineLength > LONGEST_LEDGER_LINE) held.clear();
            else if (!found || !held.empty()) held.append(part);
            begin = end + 1;
            if (!found) break;
            const std::string_view text = lineLength > LONGEST_LEDGER_LINE ? std::string_view()
                                          : held.empty()                   ? part
                                                                           : std::string_view(held);
            handOver(text);
            ++lineStart;   // the line end
        }
    }
    if (lineLength > 0 && !wholeLinesOnly) handOver(held);
    return lineStart;
}

bool takeLineRecords(const LedgerLine& line, const std::string& only,
                     const std::function<void(json&, const RecordPlace&)>& take) {
    if (line.text.empty() && !line.overLong) return true;
    if (!only.empty() && !line.overLong && line.text.find(only) == std::string_view::npos && looksWhole(line.text))
        return true;
    if (line.overLong) return false;
    json record = parsed(line.text);
    if (isRecord(record)) {
        take(record, {line.offset, line.number});
        return true;
    }
    // A line that an append begun on a cut line glued to it: its last record.
    const size_t start = line.text.rfind(RECORD_START);
    if (start == std::string_view::npos || start == 0) return false;
    record = parsed(line.text.substr(start));
    if (isRecord(record)) take(record, {line.offset + start, line.number});
    return false;
}

std::string recordTextAt(std::istream& in, uint64_t offset) {
    in.clear();
    in.seekg(std::streamoff(offset));
    std::string line;
    std::getline(in, line);
    return line;
}

json recordAt(std::istream& in, uint64_t offset) {
    json record = parsed(recordTextAt(in, offset));
    return isRecord(record) ? record : json(nullptr);
}

LedgerReading readLedgerText(const std::string& text, const std::string& only) {
    LedgerReading reading;
    std::istringstream in(text);
    forEachLedgerLine(in, 0, false, [&](const LedgerLine& line) {
        const bool whole = takeLineRecords(line, only, [&](json& record, const RecordPlace&) {
            reading.records.push_back(std::move(record));
        });
        if (!whole) reading.brokenLines.push_back(line.number);
    });
    return reading;
}

bool openLedgerFile(const std::string& path, std::ifstream& in) {
    in.open(path, std::ios::binary);
    if (in) return true;
    std::fprintf(stderr, "zr48-update: option '--records': cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

void warnBrokenLines(const std::string& path, const std::vector<size_t>& brokenLines) {
    for (size_t number : brokenLines)
        std::fprintf(stderr, "zr48-update: %s: line %zu is no ledger record; left out\n", path.c_str(), number);
}

/*
 * Ledger lines are cut from a stream in bounded pieces and turned into records along two routes.
 * takeLineRecords parses a line with the JSON library and, when that yields no record, tries the
 * one glued to its end. takeLineFields first lets Scanner pick the wanted fields out of the text
 * and falls back on takeLineRecords when the scan is unsure, so both must agree on what counts as
 * a record. The offset handed over with a record lets recordAt read it again alone.
 */
#include "records/ledger_reading.h"
#include "platform/platform.h"

#include <cctype>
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

// A failed parse gives a discarded value, which is no object and so no record either.
bool isRecord(const json& record) { return record.is_object() && record.contains("record"); }

// Lines that are whole begin and end as an object does; a line skipped unread must look whole.
bool looksWhole(std::string_view line) { return !line.empty() && line.front() == '{' && line.back() == '}'; }

json parsed(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace

uint64_t forEachLedgerLine(std::istream& in, uint64_t offset, bool wholeLinesOnly,
                           const std::function<void(const LedgerLine&)>& take, uint64_t bytes) {
    // An earlier reading to the end leaves the stream failed, and the seek would then do nothing.
    in.clear();
    in.seekg(std::streamoff(offset));
    std::string held;            // the start of a line whose end has not been read yet
    uint64_t lineStart = offset;
    uint64_t lineLength = 0;     // bytes of the current line read so far
    size_t number = 0;
    std::vector<char> piece(READ_PIECE);
    // The text points into `piece` or `held`, which are both used again afterwards, so `take` must
    // copy what it wants to keep.
    auto handOver = [&](std::string_view text) {
        take({text, lineStart, ++number, lineLength > LONGEST_LEDGER_LINE});
        lineStart += lineLength;
        lineLength = 0;
        held.clear();
    };
    while (in) {
        // The last read comes up short and marks the stream as failed, but gcount still tells its
        // bytes, which are handled before the loop ends.
        in.read(piece.data(), std::streamsize(piece.size()));
        const size_t got = size_t(in.gcount());
        if (got == 0) break;
        for (size_t begin = 0; begin < got;) {
            const char* found = static_cast<const char*>(std::memchr(piece.data() + begin, '\n', got - begin));
            const size_t end = found ? size_t(found - piece.data()) : got;
            const std::string_view part(piece.data() + begin, end - begin);
            lineLength += part.size();
            // The text of an over-long line is dropped but its length is counted on, so that the
            // lines after it keep their right offsets.
            if (lineLength > LONGEST_LEDGER_LINE) held.clear();
            else if (!found || !held.empty()) held.append(part);
            begin = end + 1;
            if (!found) break;
            // A line that lies within one piece is handed over without a copy; `held` serves the
            // lines that run across pieces.
            const std::string_view text = lineLength > LONGEST_LEDGER_LINE ? std::string_view()
                                          : held.empty()                   ? part
                                                                           : std::string_view(held);
            handOver(text);
            // A line of 9 bytes at offset 100 has moved lineStart to 109; its line end makes it
            // 110, where the next line begins.
            ++lineStart;   // the line end
            // The rest of the piece is dropped here. A caller that goes on from the returned
            // offset reads it again, and its line numbers begin at 1 anew.
            if (lineStart - offset >= bytes) return lineStart;
        }
    }
    if (lineLength > 0 && !wholeLinesOnly) handOver(held);
    return lineStart;
}

bool takeLineRecords(const LedgerLine& line, const std::string& only,
                     const std::function<void(json&, const RecordPlace&)>& take) {
    if (line.text.empty() && !line.overLong) return true;
    // A line that does not look whole goes on even without the text, so that it can be told as
    // broken. The search is of the raw text: a record that holds `only` in some other field is
    // handed over too.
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
    // A match at 0 is the text that was just tried. In {"record":"sta{"record":"ended"} the last
    // match is at 14, so the glued record's place is the line's offset plus 14.
    if (start == std::string_view::npos || start == 0) return false;
    record = parsed(line.text.substr(start));
    if (isRecord(record)) take(record, {line.offset + start, line.number});
    // False even when the glued record was taken, since the line's beginning is still lost.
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
            // The record can be moved away because takeLineRecords does not look at it again after
            // `take`.
            reading.records.push_back(std::move(record));
        });
        if (!whole) reading.brokenLines.push_back(line.number);
    });
    return reading;
}

bool openLedgerFile(const std::string& path, std::ifstream& in) {
    in.open(platformPath(path), std::ios::binary);
    if (in) return true;
    std::fprintf(stderr, "zr48-update: option '--records': cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

void warnBrokenLines(const std::string& path, const std::vector<size_t>& brokenLines) {
    for (size_t number : brokenLines)
        std::fprintf(stderr, "zr48-update: %s: line %zu is no ledger record; left out\n", path.c_str(), number);
}

namespace {

// A reader of the lines this program writes (ASCII, no exponents, no
// escapes in the fields wanted): it checks the line's syntax as the JSON
// parser does and picks out the fields. Whatever it does not know for sure
// (another character, an escape where a field is read, a number that could
// overflow) it leaves to the parser: Unsure.
enum class Scan { Plain, Unsure };

// A false from string, number, value, array or object may leave `p` midway and must end the whole
// scan. A false from take moves nothing, so another character can be tried.
struct Scanner {
    const char* p;
    const char* end;
    RecordFields& fields;
    bool hasRecord = false;

    void space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    }
    bool take(char c) {
        if (p == end || *p != c) return false;
        ++p;
        return true;
    }
    // A string; `plain` says it had no escape. Escapes of surrogates are left to the parser.
    bool string(std::string_view& text, bool& plain) {
        if (!take('"')) return false;
        const char* begin = p;
        plain = true;
        for (; p < end; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                text = std::string_view(begin, size_t(p - begin));
                ++p;
                return true;
            }
            if (c < 0x20 || c > 0x7E) return false;
            if (c != '\\') continue;
            plain = false;
            if (++p == end) return false;
            // strchr also matches the zero that ends its list, so the second test keeps a zero
            // byte from passing as an escape.
            if (std::strchr("\"\\/bfnrt", *p) && *p) continue;
            if (*p != 'u' || end - p < 5) return false;
            for (int i = 1; i <= 4; ++i)
                if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
            if (p[1] == 'd' || p[1] == 'D') return false;   // a surrogate: the parser decides
            // From the 'u' this leads to the last hex digit, and the loop's own step goes past it.
            p += 4;
        }
        return false;
    }
    bool digits(int& count) {
        const char* begin = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        count += int(p - begin);
        return p > begin;
    }
    // Digits before and after the point are counted together. A double reaches about 1.8e308, so
    // 300 digits without an exponent cannot overflow.
    bool number() {
        int count = 0;
        take('-');
        // No digit may follow a leading zero: 012 stops at the 1, which is neither a comma nor a
        // closing bracket, so the array or object around it gives up.
        if (take('0')) ++count;
        else if (!digits(count)) return false;
        if (take('.') && !digits(count)) return false;
        // Exponents and long numbers may overflow, which the parser refuses.
        return p == end || (*p != 'e' && *p != 'E' && count <= 300);
    }
    bool literal(std::string_view word) {
        if (size_t(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
        p += word.size();
        return true;
    }
    // `into` is set for a wanted key. Another scalar than a string there is unsure and goes to the
    // parser, while an object or array is scanned through and leaves the field empty.
    bool value(int depth, std::string_view* into, bool intoPackage) {
        space();
        if (p == end) return false;
        switch (*p) {
        case '{': return object(depth + 1, intoPackage);
        case '[': return array(depth + 1);
        case '"': {
            std::string_view text;
            bool plain = true;
            if (!string(text, plain)) return false;
            if (into) {
                if (!plain) return false;
                *into = text;
            }
            return true;
        }
        case 't': return !into && literal("true");
        case 'f': return !into && literal("false");
        case 'n': return !into && literal("null");
        default: return !into && number();
        }
    }
    bool array(int depth) {
        ++p;
        space();
        if (take(']')) return true;
        for (;;) {
            if (!value(depth, nullptr, false)) return false;
            space();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }
    // Depth 1 is the record itself, and depth 2 with `package` the object under its "package" key.
    // The same names anywhere else are passed over.
    std::string_view* wanted(int depth, bool package, std::string_view key) {
        if (depth == 2 && package) return key == "sha256" ? &fields.packageSha : nullptr;
        if (depth != 1) return nullptr;
        if (key == "record") return &fields.record;
        if (key == "serial") return &fields.serial;
        if (key == "start") return &fields.start;
        if (key == "result") return &fields.result;
        if (key == "end") return &fields.end;
        return nullptr;
    }
    bool object(int depth, bool package) {
        ++p;
        space();
        if (take('}')) return true;
        for (;;) {
            std::string_view key;
            bool plain = true;
            space();
            // A key with an escape could spell a wanted name in another way, so the parser has to
            // read it.
            if (!string(key, plain) || !plain) return false;
            space();
            if (!take(':')) return false;
            std::string_view* into = wanted(depth, package, key);
            if (depth == 1 && key == "record") hasRecord = true;
            // The last of a key written twice counts, as in the parser.
            if (into) *into = {};
            const bool packageObject = depth == 1 && key == "package";
            // With {"package":{"sha256":"a"},"package":1} the parser keeps the 1, so the "a" read
            // before must go.
            if (packageObject) fields.packageSha = {};
            if (!value(depth, into, packageObject)) return false;
            space();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }
};

Scan scanRecord(std::string_view text, RecordFields& fields) {
    fields = RecordFields();
    Scanner scanner{text.data(), text.data() + text.size(), fields};
    scanner.space();
    if (scanner.p == scanner.end || *scanner.p != '{' || !scanner.object(1, false)) return Scan::Unsure;
    scanner.space();
    // Text after the closing brace, or an object without "record", is unsure; takeLineRecords then
    // decides whether the line is broken.
    return scanner.p == scanner.end && scanner.hasRecord ? Scan::Plain : Scan::Unsure;
}

}  // namespace

// On a null value, as recordAt may return, find gives the end, so the result is empty.
std::string_view textIn(const json& record, const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                  : std::string_view();
}

// The fields point into the line's text or into the parsed record, so they must be copied to
// outlive `take`.
bool takeLineFields(const LedgerLine& line, const std::function<void(const RecordFields&, const RecordPlace&)>& take) {
    RecordFields fields;
    // An unsure scan may have filled some fields already; they are left unused, and the slow way
    // starts with fresh ones.
    if (!line.overLong && !line.text.empty() && scanRecord(line.text, fields) == Scan::Plain) {
        take(fields, {line.offset, line.number});
        return true;
    }
    return takeLineRecords(line, "", [&](json& record, const RecordPlace& place) {
        RecordFields slow;
        slow.record = textIn(record, "record");
        slow.serial = textIn(record, "serial");
        slow.start = textIn(record, "start");
        slow.result = textIn(record, "result");
        slow.end = textIn(record, "end");
        auto package = record.find("package");
        if (package != record.end() && package->is_object()) slow.packageSha = textIn(*package, "sha256");
        slow.parsed = &record;
        take(slow, place);
    });
}

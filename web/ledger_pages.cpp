#include "web/ledger_pages.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "records/attempt_history.h"
#include "records/ledger_export.h"
#include "records/ledger_index.h"
#include "records/ledger_reading.h"
#include "platform/platform.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int DEFAULT_LIMIT = 100;
constexpr int LARGEST_LIMIT = 100000;
const std::string REPORT_ENDING = ".json";
const std::string LOG_ENDING = ".log";

// A body's pieces are about this size.
constexpr size_t PIECE_BYTES = 64 * 1024;
// The ledger's records looked at in one piece at most, matching or not.
constexpr size_t RECORDS_A_PIECE = 2000;
// The CSV's first pass reads this much of the ledger a step (some 20 ms).
constexpr uint64_t FIRST_PASS_STEP_BYTES = 8 * 1024 * 1024;

std::string textField(const Json& record, const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The places of the ended records of `serial` ("" for all), newest first,
// from the index that follows the ledger.
std::vector<uint64_t> endedPlaces(const std::string& ledgerPath, const std::string& serial) {
    if (indexedLedger() != ledgerPath) indexLedger(ledgerPath);
    else followLedger();
    return endedRecordPlaces(serial);
}

// The ended record at `place`, as its line has it; null when there is none
// there (a ledger replaced since it was indexed).
Json endedRecordAt(std::istream& ledger, uint64_t place) {
    Json record = Json::parse(recordTextAt(ledger, place), nullptr, false);
    return record.is_object() && textField(record, "record") == "ended" ? record : Json(nullptr);
}

// "ZR-12AB34CD_20261216T130453.123Z": the name --report-dir gives the
// attempt's report (and its log), from its serial number and start.
std::string attemptFileName(const Json& record) {
    std::string stamp;
    for (char c : textField(record, "start"))
        if (c != '-' && c != ':') stamp += c;
    const std::string serial = textField(record, "serial");
    // Callers must test for the empty name: without that, a record lacking a start would match a
    // request for a bare ".json".
    if (stamp.empty() || !unitSerialValid(serial)) return "";
    return serial + "_" + stamp;
}

bool fileThere(const std::string& path) { return std::ifstream(platformPath(path), std::ios::binary).good(); }

bool readLimit(const std::string& text, int& limit, std::string& error) {
    if (text.empty()) return true;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // "12x" stops at the x, "abc" gives 0, and a number too big for a long comes back as the
    // nearest long, outside the range.
    if (*end != '\0' || value < 1 || value > LARGEST_LIMIT) {
        error = "limit is a whole number from 1 to " + std::to_string(LARGEST_LIMIT);
        return false;
    }
    limit = int(value);
    return true;
}

// `since` as the ledger writes its times, to any precision from the day on:
// 2026-12-17, 2026-12-17T07:05, 2026-12-17T07:05:12, 2026-12-17T07:05:12.030,
// each with or without its Z. `from` takes it without the Z, which would
// sort after the fraction of a time of that second.
bool readSince(const std::string& text, std::string& from, std::string& error) {
    constexpr const char* FORM = "dddd-dd-ddTdd:dd:dd.ddd";
    from = text.size() > 10 && text.back() == 'Z' ? text.substr(0, text.size() - 1) : text;
    const size_t length = from.size();
    bool valid = length == 10 || length == 16 || length == 19 || (length >= 21 && length <= 23);
    for (size_t i = 0; valid && i < length; ++i)
        valid = FORM[i] == 'd' ? std::isdigit(static_cast<unsigned char>(from[i])) != 0 : from[i] == FORM[i];
    if (!text.empty() && (!valid || !isSinceDate(from.substr(0, 10)))) {
        error = "since is a time in UTC as the ledger writes it, such as 2026-12-17 or 2026-12-17T07:05:12Z";
        return false;
    }
    return true;
}

}  // namespace

bool unitSerialValid(const std::string& serial) {
    // Three characters of prefix and eight digits make 11. Lower case fails here; recordsJson
    // passes its serial through serialAsShown first.
    if (serial.size() != 11 || serial.compare(0, 3, "ZR-") != 0) return false;
    return std::all_of(serial.begin() + 3, serial.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    });
}

bool recordsJson(const std::string& ledgerPath, const std::string& reportDir, const std::string& serial,
                 const std::string& since, const std::string& limitText, BodyPieces& body, std::string& error) {
    int limit = DEFAULT_LIMIT;
    std::string from;
    if (!readLimit(limitText, limit, error) || !readSince(since, from, error)) return false;
    const std::string unit = serial.empty() ? "" : serialAsShown(serial);
    if (!serial.empty() && unit.empty()) {
        error = "serial is a serial number as shown, such as ZR-12AB34CD";
        return false;
    }
    struct Listing {
        std::vector<uint64_t> places;
        size_t next = 0;
        int listed = 0;
        bool begun = false;
        std::ifstream ledger;
    };
    auto listing = std::make_shared<Listing>();
    body = [=](std::string& piece) {
        Listing& l = *listing;
        if (!l.begun) {
            l.begun = true;
            l.places = endedPlaces(ledgerPath, unit);
            l.ledger.open(platformPath(ledgerPath), std::ios::binary);
            piece += "{\"format\":1,\"records\":[";
        }
        for (size_t looked = 0; l.next < l.places.size() && l.listed < limit && piece.size() < PIECE_BYTES &&
                                looked < RECORDS_A_PIECE;
             ++l.next, ++looked) {
            Json record = endedRecordAt(l.ledger, l.places[l.next]);
            if (record.is_null() || (!unit.empty() && textField(record, "serial") != unit)) continue;
            if (!from.empty() && textField(record, "end") < from) continue;
            const std::string name = attemptFileName(record);
            if (!reportDir.empty() && !name.empty()) {
                const std::string folder = reportDir + "/";
                if (fileThere(folder + name + REPORT_ENDING)) record["report"] = name + REPORT_ENDING;
                if (fileThere(folder + name + LOG_ENDING)) record["log"] = name + LOG_ENDING;
            }
            piece += (l.listed++ ? "," : "") + record.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        if (l.next < l.places.size() && l.listed < limit) return true;
        piece += "]}";
        return false;
    };
    return true;
}

bool reportFile(const std::string& ledgerPath, const std::string& reportDir, const std::string& name,
                std::string& body) {
    if (reportDir.empty() || name.find_first_of("/\\") != std::string::npos) return false;
    // "ZR-12AB34CD_...": the unit's own records name it.
    const std::string serial = name.substr(0, name.find('_'));
    if (!unitSerialValid(serial)) return false;
    std::ifstream ledger(platformPath(ledgerPath), std::ios::binary);
    for (uint64_t place : endedPlaces(ledgerPath, serial)) {
        const std::string stem = attemptFileName(endedRecordAt(ledger, place));
        if (stem.empty() || (name != stem + REPORT_ENDING && name != stem + LOG_ENDING)) continue;
        std::ifstream file(platformPath(reportDir + "/" + name), std::ios::binary);
        if (!file) return false;
        std::ostringstream text;
        text << file.rdbuf();
        body = text.str();
        return true;
    }
    return false;
}

bool recordsCsv(const std::string& ledgerPath, BodyPieces& body, std::string& error) {
    auto csv = std::make_shared<LedgerCsv>();
    csv->ledger.open(platformPath(ledgerPath), std::ios::binary);
    if (!csv->ledger) {
        error = "the ledger cannot be read";
        return false;
    }
    body = [csv](std::string& piece) {
        // The first pass too is made in steps, each a call of its own, so
        // that other downloads take turns and the server can stop between them.
        if (!readLedgerCsvRows(*csv, "", FIRST_PASS_STEP_BYTES)) return true;
        return nextLedgerCsvPiece(*csv, piece);
    };
    return true;
}

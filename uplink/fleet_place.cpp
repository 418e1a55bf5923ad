/*
 * Keeps a ledger offset and a running hash of the bytes before it as one JSON line in a file of
 * its own. The pair is read back at a start and written anew whenever it moves, the hash being
 * carried on from the bytes just added. Only ledgerHoldsPlace reads the ledger itself, from byte 0
 * in pieces, to compare its bytes with the hash.
 */
#include "uplink/fleet_place.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "records/whole_file.h"

namespace {

constexpr uint64_t FNV_PRIME = 1099511628211ull;
constexpr size_t READ_PIECE = 1 << 16;

std::string hashText(uint64_t hash) {
    char text[17];
    // Padded to 16 digits because readFleetPlace takes no other length: 255 becomes
    // 00000000000000ff.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace

uint64_t placeHash(uint64_t hash, const std::string& bytes) {
    // unsigned char keeps bytes from 0x80 up from being sign-extended into the hash's upper bits.
    for (unsigned char c : bytes) hash = (hash ^ c) * FNV_PRIME;
    return hash;
}

FleetPlace readFleetPlace(const std::string& ledgerPath) {
    std::ifstream file(platformPath(ledgerPath + FLEET_PLACE_SUFFIX), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const nlohmann::json place = nlohmann::json::parse(text.str(), nullptr, false);
    FleetPlace out{0, EMPTY_PLACE_HASH};
    if (!place.is_object() || !place.contains("offset") || !place["offset"].is_number_unsigned() ||
        !place.contains("hash") || !place["hash"].is_string())
        return out;
    const std::string hash = place["hash"];
    char* end = nullptr;
    const unsigned long long value = std::strtoull(hash.c_str(), &end, 16);
    // The length check also rules out an empty string, which strtoull would pass as 0.
    if (hash.size() != 16 || *end != '\0') return out;
    return {place["offset"].get<uint64_t>(), value};
}

bool writeFleetPlace(const std::string& ledgerPath, const FleetPlace& place, std::string& error) {
    nlohmann::ordered_json text = {{"offset", place.offset}, {"hash", hashText(place.hash)}};
    return writeFileWhole(ledgerPath + FLEET_PLACE_SUFFIX, text.dump() + "\n", error);
}

bool ledgerHoldsPlace(const std::string& ledgerPath, const FleetPlace& place) {
    std::ifstream ledger(platformPath(ledgerPath), std::ios::binary);
    if (!ledger) return place.offset == 0;
    uint64_t hash = EMPTY_PLACE_HASH, left = place.offset;
    std::string piece;
    while (left > 0) {
        piece.resize(left < READ_PIECE ? size_t(left) : READ_PIECE);
        ledger.read(&piece[0], std::streamsize(piece.size()));
        // A short read means the ledger ends before the offset.
        if (size_t(ledger.gcount()) != piece.size()) return false;
        hash = placeHash(hash, piece);
        left -= piece.size();
    }
    return hash == place.hash;
}

/*
 * Adds, removes and lists the stations, and recognises one by the hash of its token. A plain token
 * exists only while addStation runs and in the string it hands its caller; the table gets the
 * digest that tokenHash makes. Adding, removing and listing each run in a transaction of their own
 * through inTransaction, and outcomeOf turns its result into a StationChange. stationHeardFrom
 * instead works inside the transaction it is given.
 */
#include "fleet/station_tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "fleet/database.h"

namespace {

// 256 bits: beyond guessing, and beyond the 128 bits a token must have.
constexpr int TOKEN_BYTES = 32;

// A taken name leaves the old row and its token as they are and affects no row, which addStation
// reports as Exists.
const Statement ADD_STATION = {"add_station",
                               "INSERT INTO stations (name, token_sha256) VALUES ($1, decode($2, 'hex')) "
                               "ON CONFLICT (name) DO NOTHING"};
const Statement REMOVE_STATION = {"remove_station", "DELETE FROM stations WHERE name = $1"};
const Statement LIST_STATIONS = {"list_stations",
                                 "SELECT name, coalesce(utc_text(last_seen), '') FROM stations ORDER BY name"};
// One statement both finds the station and marks it as heard; an unknown hash updates nothing and
// so returns no row.
const Statement STATION_HEARD = {"station_heard",
                                 "UPDATE stations SET last_seen = now() WHERE token_sha256 = decode($1, 'hex') "
                                 "RETURNING name"};

std::string hex(const unsigned char* bytes, size_t count) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // The high half goes first and a zero half is written too, so byte 10 gives "0a" and 32
        // bytes give 64 digits.
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 15];
    }
    return text;
}

// Trouble with the database outranks what the statement found; `notFound` is what an untouched
// table means to the caller.
StationChange outcomeOf(DatabaseOutcome outcome, bool found, StationChange notFound) {
    if (outcome == DatabaseOutcome::Away) return StationChange::Away;
    if (outcome == DatabaseOutcome::Failed) return StationChange::Failed;
    return found ? StationChange::Done : notFound;
}

}  // namespace

std::string tokenHash(const std::string& token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
    return hex(digest, length);
}

StationChange addStation(const std::string& name, std::string& token, std::string& error) {
    unsigned char bytes[TOKEN_BYTES];
    // OpenSSL's generator, seeded from the system's (getrandom).
    if (RAND_bytes(bytes, TOKEN_BYTES) != 1) {
        error = "no random bytes from the system";
        return StationChange::Failed;
    }
    const std::string made = hex(bytes, TOKEN_BYTES);
    bool added = false;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            added = runStatement(tx, ADD_STATION, name, tokenHash(made)).affected_rows() == 1;
            return added;
        },
        error);
    if (added) token = made;
    // `added` tells only that the INSERT made a row; how the transaction ended is in `outcome`,
    // which is looked at first.
    return outcomeOf(outcome, added, StationChange::Exists);
}

StationChange removeStation(const std::string& name, std::string& error) {
    bool removed = false;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            removed = runStatement(tx, REMOVE_STATION, name).affected_rows() == 1;
            return removed;
        },
        error);
    return outcomeOf(outcome, removed, StationChange::Unknown);
}

StationChange listStations(std::vector<StationListing>& stations, std::string& error) {
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            stations.clear();
            for (const auto& row : runStatement(tx, LIST_STATIONS)) stations.push_back({row[0].c_str(), row[1].c_str()});
            return true;
        },
        error);
    // An empty table is Done with an empty list, so there is no "not found" case here.
    return outcomeOf(outcome, true, StationChange::Done);
}

std::string stationHeardFrom(pqxx::work& tx, const std::string& hash) {
    const pqxx::result row = runStatement(tx, STATION_HEARD, hash);
    // The name is copied into the returned string before the result that holds it goes away.
    return row.empty() ? "" : row[0][0].c_str();
}

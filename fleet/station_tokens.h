// The stations that may send, each known by a token of its own: the token is
// shown once, when the station is added, and only its SHA-256 is kept, so
// that a copy of the database lets no one send as a station.
#pragma once
#include <string>
#include <vector>

#include <pqxx/pqxx>

enum class StationChange { Done, Unknown, Exists, Away, Failed };

// A new station with a new random token (32 bytes from the system's random
// source, as 64 hex digits) in `token`.
StationChange addStation(const std::string& name, std::string& token, std::string& error);
// Revokes the station's token: its batches are refused from now on.
StationChange removeStation(const std::string& name, std::string& error);

struct StationListing {
    std::string name;
    std::string lastSeen;   // as the ledger writes times; "" when never heard from
};
StationChange listStations(std::vector<StationListing>& stations, std::string& error);

// The SHA-256 of a token as 64 hex digits: how the database knows it.
std::string tokenHash(const std::string& token);
// The station whose token has `hash`, its last_seen set to now; "" for none.
// Runs in the caller's transaction (the ingest's own).
std::string stationHeardFrom(pqxx::work& tx, const std::string& hash);

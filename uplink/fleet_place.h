// Where the sending to the fleet stands: LEDGER.fleet beside the ledger, the
// offset up to which the fleet has acknowledged the ledger's bytes and a hash
// of those bytes, so that a ledger replaced, restored or cut is noticed and
// sent again from its start (the fleet tells lines it holds already apart).
#pragma once
#include <cstdint>
#include <string>

struct FleetPlace {
    uint64_t offset = 0;
    uint64_t hash = 0;   // FNV-1a of the ledger's first `offset` bytes
};

inline constexpr const char* FLEET_PLACE_SUFFIX = ".fleet";

// FNV-1a, 64 bits, carried on from `hash` over `bytes`.
uint64_t placeHash(uint64_t hash, const std::string& bytes);
inline constexpr uint64_t EMPTY_PLACE_HASH = 14695981039346656037ull;

// The place kept for the ledger at `ledgerPath`; the start when there is
// none or it cannot be read.
FleetPlace readFleetPlace(const std::string& ledgerPath);
// Written whole, as the ledger's lines are.
bool writeFleetPlace(const std::string& ledgerPath, const FleetPlace& place, std::string& error);
// Whether the ledger still begins with the bytes the place was taken over.
bool ledgerHoldsPlace(const std::string& ledgerPath, const FleetPlace& place);

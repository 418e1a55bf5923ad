// The two authentication exchanges: the challenge/response after "Y", and the
// application pre-check at the start of Phase-2.
#pragma once
#include <cstdint>

inline constexpr int CHALLENGE_LENGTH = 16;
inline constexpr int RESPONSE_LENGTH = 10;
inline constexpr int PRECHECK_LENGTH = 5;

struct TransferKey {
    uint8_t table[CHALLENGE_LENGTH];
    uint8_t keyByte;
};

extern TransferKey transferKey;

bool authenticate();
void applicationPrecheck();

// The pieces, for tests.
TransferKey deriveTransferKey(const uint8_t challenge[CHALLENGE_LENGTH]);
void responseBytes(const TransferKey& key, uint8_t response[RESPONSE_LENGTH]);
void precheckBytes(uint32_t appLength, uint8_t bytes[PRECHECK_LENGTH]);

void resetAuthenticationState();

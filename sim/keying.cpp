/*
 * Turns a 16-byte challenge into a table and two XOR bytes, from which it works out the response
 * to expect and restores scrambled blocks. deriveDeviceKey() must come first, as
 * expectedResponse() and unscrambleBlock() read its result; the pre-check depends on the
 * application length alone.
 */
#include "keying.h"

#include "device_keys.h"

namespace {

uint8_t swapNibbles(uint8_t b) { return uint8_t((b << 4) | (b >> 4)); }

struct InverseSubstitution {
    uint8_t nibble[16];
    InverseSubstitution() {
        // Each index is stored under its substitute: if 3 became 9, entry 9 holds 3. This needs 16
        // distinct substitutes.
        for (uint8_t i = 0; i < 16; ++i) nibble[NIBBLE_SUBSTITUTION[i] & 0x0F] = i;
    }
};

const InverseSubstitution inverse;

}  // namespace

DeviceKey deriveDeviceKey(const uint8_t challenge[16]) {
    DeviceKey key;
    for (int place = 0; place < 16; ++place) key.table[place] = swapNibbles(challenge[CHALLENGE_ORDER[place]]);
    key.keyByte = key.table[KEY_POSITIONS[0]] ^ key.table[KEY_POSITIONS[1]];
    key.blockXor = key.table[BLOCK_XOR_POSITION] ^ key.keyByte ^ key.table[KEY_XOR_POSITION];
    return key;
}

void expectedResponse(const DeviceKey& key, uint8_t response[10]) {
    for (int i = 0; i < 10; ++i) response[i] = key.table[RESPONSE_POSITIONS[i]] ^ RESPONSE_MASK;
}

void expectedPrecheck(uint32_t applicationLength, uint8_t bytes[5]) {
    uint32_t v = applicationLength ^ PRECHECK_MIX_1 ^ PRECHECK_MIX_2;
    bytes[0] = uint8_t(v >> 16);
    bytes[1] = uint8_t(bytes[0] >> PRECHECK_SHIFT);
    bytes[2] = uint8_t(v >> 8);
    bytes[3] = uint8_t((uint32_t(bytes[1]) + bytes[2] + PRECHECK_ADDEND) >> PRECHECK_SHIFT);
    bytes[4] = uint8_t(v);
}

void unscrambleBlock(const DeviceKey& key, const uint8_t* wire, uint8_t* image, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t b = wire[i];
        uint8_t plain = uint8_t((inverse.nibble[b >> 4] << 4) | inverse.nibble[b & 0x0F]);
        // The XOR comes after the substitution is undone; the reverse order would in general give
        // other bytes.
        image[i] = plain ^ key.blockXor;
    }
}

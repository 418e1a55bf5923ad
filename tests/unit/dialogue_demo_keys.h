// Expected bytes in the dialogue tests are worked out by hand from
// config/demo-device-keys.txt; a build with another key file skips them.
#pragma once
#include <cstring>

#include "device_keys.h"

inline bool buildUsesDemoKeys() {
    const uint8_t order[16] = {7, 12, 3, 0, 15, 9, 4, 10, 1, 14, 6, 13, 2, 8, 11, 5};
    const uint8_t response[10] = {5, 0, 9, 14, 3, 12, 7, 1, 10, 6};
    const uint8_t nibbles[16] = {0x9, 0x4, 0xF, 0x0, 0xC, 0x7, 0x2, 0xB, 0x5, 0xE, 0x1, 0x8, 0x3, 0xD, 0x6, 0xA};
    return SOFTWARE_VERSION_MASK == 0x5A && SERIAL_MASK == 0xC3 && BOOTLOADER_VERSION_MASK == 0x96 &&
           std::memcmp(CHALLENGE_ORDER, order, 16) == 0 && KEY_POSITIONS[0] == 2 && KEY_POSITIONS[1] == 11 &&
           std::memcmp(RESPONSE_POSITIONS, response, 10) == 0 && RESPONSE_MASK == 0x3C &&
           PRECHECK_MIX_1 == 0x2B7E1516u && PRECHECK_MIX_2 == 0x00C0FFEEu && PRECHECK_SHIFT == 1 &&
           PRECHECK_ADDEND == 7 && BLOCK_XOR_POSITION == 4 && KEY_XOR_POSITION == 13 &&
           std::memcmp(NIBBLE_SUBSTITUTION, nibbles, 16) == 0;
}

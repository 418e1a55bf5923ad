#include "flash/block_scrambler.h"

#include <array>

#include "device_keys.h"
#include "dialogue/authentication.h"
#include "link/protocol_codes.h"
#include "link/transport.h"
#include "package/firmware_package.h"

int32_t imageReadPosition = 0;

namespace {

// Both nibbles of every byte value through NIBBLE_SUBSTITUTION, worked out
// once at build time so a block costs one lookup per byte.
constexpr std::array<uint8_t, 256> makeByteSubstitution() {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        table[b] = uint8_t(NIBBLE_SUBSTITUTION[b >> 4] << 4 | NIBBLE_SUBSTITUTION[b & 0x0F]);
    }
    return table;
}
constexpr std::array<uint8_t, 256> BYTE_SUBSTITUTION = makeByteSubstitution();

const uint8_t* imageBytes(uint8_t image) {
    return image == IMAGE_BOOTLOADER ? firmwarePackage.bootloaderImage.bytes : firmwarePackage.appImage.bytes;
}

}  // namespace

void scrambleNextBlock(uint8_t image, uint8_t* block) {
    // The two keying steps are both XORs with run constants, so they fold
    // into one byte ahead of the substitution.
    const uint8_t blockKey = transferKey.table[BLOCK_XOR_POSITION];
    const uint8_t secondKey = uint8_t(transferKey.keyByte ^ transferKey.table[KEY_XOR_POSITION]);
    const uint8_t key = uint8_t(blockKey ^ secondKey);
    const uint8_t* source = imageBytes(image) + imageReadPosition;
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) block[i] = BYTE_SUBSTITUTION[source[i] ^ key];
    imageReadPosition += int32_t(BLOCK_SIZE);
}

void resetScramblerState() { imageReadPosition = 0; }

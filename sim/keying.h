// The device's own reading of the shared keys: what it expects as the
// authentication response and the pre-check, and how it undoes the block
// scrambling of the application and bootloader images.
#pragma once
#include <cstdint>

struct DeviceKey {
    uint8_t table[16];
    uint8_t keyByte;
    uint8_t blockXor;  // both XOR keys of a block, combined
};

DeviceKey deriveDeviceKey(const uint8_t challenge[16]);
void expectedResponse(const DeviceKey& key, uint8_t response[10]);
void expectedPrecheck(uint32_t applicationLength, uint8_t bytes[5]);
// Restores the image bytes from a block as it came over the wire.
void unscrambleBlock(const DeviceKey& key, const uint8_t* wire, uint8_t* image, uint32_t length);

// Device check and identification: serial number, versions, protocol variant.
#pragma once
#include <cstdint>

struct VersionNumber {
    uint32_t major;   // 24 significant bits
    uint32_t minor;   // 8 bits
};

// A package version word: major in bits 8 to 31, minor in bits 0 to 7.
inline VersionNumber versionFromWord(uint32_t word) { return {word >> 8, word & 0xFF}; }

enum class ProtocolVariant : uint8_t { Variant1 = 1, Variant2 = 2 };

struct DeviceInfo {
    uint32_t serialNumber;
    VersionNumber softwareVersion;
    VersionNumber bootloaderVersion;
    ProtocolVariant protocolVariant;
};

extern DeviceInfo deviceInfo;

void checkDevice();
void identifyDevice();
// Variant 1 for bootloaders that count as 1.2 or older, 2 otherwise.
ProtocolVariant protocolVariantFor(VersionNumber bootloaderVersion);

void resetIdentificationState();

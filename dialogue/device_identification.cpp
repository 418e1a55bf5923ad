#include "dialogue/device_identification.h"

#include "console/halt.h"
#include "console/output.h"
#include "device_keys.h"
#include "link/protocol_codes.h"
#include "link/transport.h"

DeviceInfo deviceInfo = {};

namespace {

constexpr int CHECK_BYTE_COUNT = 4;
constexpr uint32_t CHECK_SETTLE_SECONDS = 1;
// Bootloaders up to this version speak the first transfer dialect.
constexpr float LAST_VARIANT_1_BOOTLOADER = 1.2f;

// A byte that never came reads as 0xFF: the low eight bits of the time-out result.
uint8_t receiveLowByte() { return uint8_t(receiveByte()); }

// Three bytes, most significant first, then the minor number.
VersionNumber receiveVersion(uint8_t mask) {
    uint32_t major = 0;
    for (int i = 0; i < 3; ++i) major = major << 8 | uint8_t(receiveLowByte() ^ mask);
    uint32_t minor = uint8_t(receiveLowByte() ^ mask);
    return {major, minor};
}

uint32_t receiveSerialNumber() {
    // The first two bytes of the serial group are not part of the number.
    receiveByte();
    receiveByte();
    uint32_t serial = 0;
    for (int i = 0; i < 4; ++i) serial = serial << 8 | uint8_t(receiveLowByte() ^ SERIAL_MASK);
    return serial;
}

}  // namespace

void checkDevice() {
    sendByte(ACK);
    uint8_t check[CHECK_BYTE_COUNT];
    for (uint8_t& b : check) b = receiveLowByte();
    for (uint8_t b : check) sendByte(b);
    waitSeconds(CHECK_SETTLE_SECONDS);
    if (receiveLowByte() != DEVICE_FAULT) return;
    reportFormatted("ErrorCode_1\n");
    haltRun();
}

void identifyDevice() {
    deviceInfo.softwareVersion = receiveVersion(SOFTWARE_VERSION_MASK);
    deviceInfo.serialNumber = receiveSerialNumber();
    deviceInfo.bootloaderVersion = receiveVersion(BOOTLOADER_VERSION_MASK);
    deviceInfo.protocolVariant = protocolVariantFor(deviceInfo.bootloaderVersion);
}

ProtocolVariant protocolVariantFor(VersionNumber bootloaderVersion) {
    // The minor number scales by 0.1 once, whatever its size: 1.10 reads as 2.0.
    float scaledMinor = float(bootloaderVersion.minor * 0.1);
    float value = float(double(scaledMinor) + double(bootloaderVersion.major));
    return value <= LAST_VARIANT_1_BOOTLOADER ? ProtocolVariant::Variant1 : ProtocolVariant::Variant2;
}

void resetIdentificationState() { deviceInfo = {}; }

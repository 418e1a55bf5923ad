// The firmware package built into the program.
#pragma once
#include <cstdint>

struct SpiSegment {
    const uint8_t* bytes;
    int32_t length;
    uint32_t address;
};

inline constexpr int SPI_SEGMENT_COUNT = 4;
inline constexpr int SPI_ENGINEERING_SEGMENT = 0;
inline constexpr int SPI_CONFIG_SEGMENT = 1;
inline constexpr int SPI_RESOURCE_SEGMENT = 3;
inline constexpr int LANGUAGE_CODE_INDEX = 9;

struct SpiImage {
    SpiSegment segments[SPI_SEGMENT_COUNT];
};

struct AppImage {
    const uint8_t* bytes;
    int32_t length;
    uint32_t version;
};

struct BootloaderImage {
    const uint8_t* bytes;
    int32_t length;
    uint32_t version;
};

struct FirmwarePackage {
    SpiImage spiImage;
    AppImage appImage;
    BootloaderImage bootloaderImage;
};

extern const FirmwarePackage firmwarePackage;

// Byte 9 of the configuration block (segment 1).
uint8_t packageLanguageCode();

// SHA-256 (64 lower-case hex digits) of the package as handed to the build:
// package.txt, spi-config.bin, spi-resource.bin, app.bin and bootloader.bin,
// one after the other.
const char* packageSha256();

/*
 * Ties the embedded image bytes to their lengths, addresses and versions in one constant table
 * that points at the bytes without copying them.
 */
#include "package/firmware_package.h"

#include "package_layout.h"

// The image bytes, embedded by the build from the package directory.
extern "C" const uint8_t zr48_package_spi_config[];
extern "C" const uint8_t zr48_package_spi_resource[];
extern "C" const uint8_t zr48_package_app[];
extern "C" const uint8_t zr48_package_bootloader[];

// Segments 0 and 2 have an address but no bytes, so a length of 0 must be ruled out before
// reading.
const FirmwarePackage firmwarePackage = {
    {{
        {nullptr, 0, PACKAGE_SPI_ADDRESSES[0]},
        {zr48_package_spi_config, PACKAGE_SPI_CONFIG_LENGTH, PACKAGE_SPI_ADDRESSES[1]},
        {nullptr, 0, PACKAGE_SPI_ADDRESSES[2]},
        {zr48_package_spi_resource, PACKAGE_SPI_RESOURCE_LENGTH, PACKAGE_SPI_ADDRESSES[3]},
    }},
    {zr48_package_app, PACKAGE_APP_LENGTH, PACKAGE_APP_VERSION},
    {zr48_package_bootloader, PACKAGE_BOOTLOADER_LENGTH, PACKAGE_BOOTLOADER_VERSION},
};

uint8_t packageLanguageCode() {
    // Reads without a length check: the configuration block must hold at least 10 bytes.
    return firmwarePackage.spiImage.segments[SPI_CONFIG_SEGMENT].bytes[LANGUAGE_CODE_INDEX];
}

const char* packageSha256() { return PACKAGE_SHA256; }

// The device's side of the wire: byte codes as the ZR48 firmware knows them,
// and the package it expects to receive. The updater has its own table of the
// same codes; this copy is kept apart on purpose, so that a wrong code on
// either side shows up as a violation instead of agreeing with itself.
#pragma once
#include <cstdint>

inline constexpr uint8_t ACK = 0xAA;
inline constexpr uint8_t NAK = 0xEE;
inline constexpr uint8_t GIVE_UP = 0xEA;
inline constexpr uint8_t DEVICE_FAULT = 0xDD;
inline constexpr uint8_t SPI_PHASE = 0xF1;
inline constexpr uint8_t APP_PHASE = 0xF2;
inline constexpr uint8_t BOOT_PHASE = 0xF3;
inline constexpr uint8_t SKIP_SPI = 0x1F;
inline constexpr uint8_t SKIP_APP = 0x2F;
inline constexpr uint8_t SKIP_BOOT = 0x3F;
inline constexpr uint8_t PHASE_OK = 0xFD;
inline constexpr uint8_t BOOT_ERASE = 0xD1;
inline constexpr uint8_t SEGMENT_BEGIN = 0xB1;
inline constexpr uint8_t SPI_END = 0xB2;
inline constexpr uint8_t BOOT_VERIFY = 0xCC;
inline constexpr uint8_t PROBE_REPLY[3] = {0x55, 0xAA, 0x99};
// What a damaged device answers to the probe.
inline constexpr uint8_t BAD_PROBE_REPLY[3] = {0x55, 0xAA, 0x98};

inline constexpr uint32_t BLOCK_SIZE = 256;
inline constexpr uint32_t BOOT_HEADER_WORD = 0x2100;
inline constexpr int SPI_SEGMENTS = 4;
inline constexpr int BLOCK_SEGMENT = 3;
// Rejections the host answers with a resend in one phase; the next one ends it.
inline constexpr uint32_t HOST_RESEND_LIMIT = 10;

extern "C" const uint8_t zr48_package_spi_config[];
extern "C" const uint8_t zr48_package_spi_resource[];
extern "C" const uint8_t zr48_package_app[];
extern "C" const uint8_t zr48_package_bootloader[];

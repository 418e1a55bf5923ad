// The device protocol's byte codes, and what the device does on each. The
// byte transport carries them but does not know them; the search, the dialogue
// and the transfers speak them.
#pragma once
#include <cstdint>

inline constexpr uint8_t ACK = 0xAA;             // probe, check request, yes, block taken; from the device: go-ahead, go-on
inline constexpr uint8_t NAK = 0xEE;             // no, block refused (sent again), phase failed; from the device: refusal
inline constexpr uint8_t GIVE_UP = 0xEA;         // a bootloader block refused once too often: the device abandons the phase
inline constexpr uint8_t DEVICE_FAULT = 0xDD;    // from the device, ending the check: it has a fault
inline constexpr uint8_t SPI_PHASE = 0xF1;       // opens the SPI phase; then erases the SPI flash, echoed when done
inline constexpr uint8_t APP_PHASE = 0xF2;       // opens the application phase
inline constexpr uint8_t BOOT_PHASE = 0xF3;      // opens the bootloader phase
inline constexpr uint8_t SKIP_SPI = 0x1F;        // the SPI phase does not run
inline constexpr uint8_t SKIP_APP = 0x2F;        // the application phase does not run
inline constexpr uint8_t SKIP_BOOT = 0x3F;       // the bootloader phase does not run
inline constexpr uint8_t PHASE_OK = 0xFD;        // the phase ended well: the device keeps what it wrote
inline constexpr uint8_t BOOT_ERASE = 0xD1;      // erases the bootloader area, echoed when done
inline constexpr uint8_t SEGMENT_BEGIN = 0xB1;   // an SPI segment's header follows, echoed
inline constexpr uint8_t SPI_END = 0xB2;         // no more SPI segments, echoed
inline constexpr uint8_t BOOT_VERIFY = 0xCC;     // the device sends its 32-bit sum of the bootloader it took
// The device's answer to the probe; from the host, one byte at a time, it
// opens the authentication.
inline constexpr uint8_t PROBE_REPLY[3] = {0x55, 0xAA, 0x99};

// Every application, bootloader and SPI resource block is this long.
inline constexpr uint32_t BLOCK_SIZE = 256;

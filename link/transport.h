// Byte transport and timing: every byte between host and device, the time
// limits, the waits, and the protocol byte codes.
#pragma once
#include <cstdint>

// Protocol byte codes.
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

inline constexpr int32_t RECEIVE_TIMED_OUT = -1;
inline constexpr uint32_t SEND_LIMIT_MS = 4000;
inline constexpr uint32_t RECEIVE_LIMIT_MS = 60000;
inline constexpr uint32_t BLOCK_SIZE = 256;

// Link flags.
extern bool timingArmed;
extern bool linkFailed;
extern bool searching;

void sendByte(uint8_t value);
// The byte (0 to 255), or RECEIVE_TIMED_OUT after 60000 ms (when timingArmed).
int32_t receiveByte();
int32_t receiveByteWithin(uint32_t seconds);
uint8_t receiveByteBlocking();
void writeBlock(const uint8_t* data, uint32_t length, bool keyAfterError);
void waitSeconds(uint32_t seconds);
void waitForBootloaderFinish();

// The 32-bit millisecond tick counter of the link.
uint32_t tickCount();

void resetTransportState();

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

// Bounds of our own where the protocol sets none, so that a silent or
// vanished device ends the phase instead of holding the run for good.

// receiveByteBlocking waits for checksums and sums that a live device sends
// within milliseconds of the block; two minutes is beyond any healthy reply.
inline constexpr uint32_t BLOCKING_RECEIVE_LIMIT_MS = 120000;
// While timingArmed is clear the device is erasing flash; a slow chip erase
// of the whole SPI flash takes well under a minute, five minutes is generous.
inline constexpr uint32_t UNARMED_LIMIT_MS = 300000;
// writeBlock gives up after this long without a single byte taken: the
// driver's 500 ms write limit has then passed sixty times in a row.
inline constexpr uint32_t BLOCK_STALL_LIMIT_MS = 30000;
// After a failed block write: one message per attempt, so the screen and the
// log get at most one line a second from a port that has gone.
inline constexpr uint32_t BLOCK_RETRY_PAUSE_MS = 1000;
// Longest sleep in one piece while waiting, so a wait stays close to its end.
inline constexpr uint32_t WAIT_CHUNK_MS = 50;
// The device writes its bootloader at this many bytes a second, plus a
// fixed allowance, before it can be left alone.
inline constexpr float BOOTLOADER_BYTES_PER_SECOND = 466.0f;
inline constexpr float BOOTLOADER_EXTRA_SECONDS = 5.0f;

// Link flags.
extern bool timingArmed;
extern bool linkFailed;
extern bool searching;

void sendByte(uint8_t value);
// The byte (0 to 255), or RECEIVE_TIMED_OUT after 60000 ms (when timingArmed,
// UNARMED_LIMIT_MS otherwise) or at once when the port has failed.
int32_t receiveByte();
int32_t receiveByteWithin(uint32_t seconds);
// The byte, or RECEIVE_TIMED_OUT after BLOCKING_RECEIVE_LIMIT_MS or on a
// failed port, with "ErrorCode_13" as for any receive time-out.
int32_t receiveByteBlocking();
// True once the whole buffer is written; false when the port took nothing for
// BLOCK_STALL_LIMIT_MS (the caller fails as on a rejected block).
bool writeBlock(const uint8_t* data, uint32_t length, bool keyAfterError);
void waitSeconds(uint32_t seconds);
void waitForBootloaderFinish();
// The wait of waitForBootloaderFinish for an image of `length` bytes, in ms
// (double): the wait ends at the first reading beyond it.
double bootloaderFinishMilliseconds(int32_t length);

// The 32-bit millisecond tick counter of the link.
uint32_t tickCount();

void resetTransportState();

// Exchange steps that the three transfers share.
#pragma once
#include <cstdint>

#include "dialogue/device_identification.h"

// Resends of one block in a row, where the device keeps no count of its own
// (variant-1 SPI blocks, application blocks); the next rejection fails the
// phase. A sound link rejects one send in thousands at most, so a device that
// refuses a block 100 times running will never take it; 100 resends of 256
// bytes last only seconds.
inline constexpr uint32_t MAX_BLOCK_RESENDS = 100;
// Rejected blocks that the variant-2 SPI phase and the bootloader phase
// resend in all; the next rejection gives the phase up.
inline constexpr uint8_t PHASE_MAX_REJECTIONS = 10;
// A missing checksum byte uses up the rejections at once.
inline constexpr uint8_t FAILURE_COUNT_SPENT = 50;
// The short pause of variant 1 before a rejected block goes out again.
inline constexpr uint32_t REJECTED_BLOCK_PAUSE_STEPS = 4762;
// Variant 2: the device's erase echo.
inline constexpr uint32_t ERASE_ECHO_LIMIT_SECONDS = 60;

// The device's checksum of a block it has taken.
struct ChecksumReply {
    int32_t high;        // variant 2: the sum's high byte, or RECEIVE_TIMED_OUT
    int32_t low;         // the sum's low byte (variant 1: the only byte), or RECEIVE_TIMED_OUT
    uint32_t received;   // the reply as the error lines show it
    bool missing;        // a byte did not come
    bool matches;
};
// Variant 1: one byte, the low 8 bits of the block's sum.
ChecksumReply receiveChecksumVariant1(uint32_t sum);
// Variant 2: the 16-bit sum, high byte first, each byte within `byteLimitSeconds`.
ChecksumReply receiveChecksumVariant2(uint32_t sum, uint32_t byteLimitSeconds);
// Where the phase counts its rejections, a missing byte uses them all up.
void spendRejectionsOnMissing(const ChecksumReply& reply, uint8_t& failureCount);

// A 32-bit word on the wire, most significant byte first.
void sendWord(uint32_t word);
// The arithmetic sum of the BLOCK_SIZE bytes of `block` (0 to 65,280).
uint32_t blockSum(const uint8_t* block);
// Sends `command` and reads the device's echo with receiveByte; true when it matches.
bool sendAndExpectEcho(uint8_t command);
// Sends an erase `command` and waits for its echo: without limit of the
// protocol's own in variant 1 (timingArmed off meanwhile), 60 seconds in
// variant 2. On success timingArmed is on again; on failure nothing is reported.
bool eraseAndAwaitEcho(uint8_t command, ProtocolVariant variant, const char* waitingText,
                       const char* completeText);

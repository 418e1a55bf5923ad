// Byte transport and timing: every byte between host and device, the time
// limits and the waits.
#pragma once
#include <cstdint>

inline constexpr int32_t RECEIVE_TIMED_OUT = -1;
inline constexpr uint32_t SEND_LIMIT_MS = 4000;
inline constexpr uint32_t RECEIVE_LIMIT_MS = 60000;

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

// Link flags.
extern bool timingArmed;
extern bool linkFailed;
extern bool searching;
// While set, the first byte that times out (sent or received) halts the run
// after its message: in a dialogue that an unattended run holds, a unit that
// has gone quiet would otherwise be waited for byte by byte, a minute each.
extern bool haltAtTimeOut;
// While set, once a byte has timed out (linkFailed), every later send and
// receive gives up at once, without a message: a unit that has stopped
// answering is not waited for again.
extern bool skipAfterTimeOut;
// Single bytes that sendByte gave up on ("ErrorCode_14") in this run. A step
// that must know whether its own bytes reached the device compares the count
// before and after them; linkFailed also stands for a receive's time-out.
extern uint32_t bytesNotSent;

void sendByte(uint8_t value);
// The byte (0 to 255), or RECEIVE_TIMED_OUT after 60000 ms (when timingArmed,
// UNARMED_LIMIT_MS otherwise) or at once when the port has failed.
int32_t receiveByte();
int32_t receiveByteWithin(uint32_t seconds);
// The byte, or RECEIVE_TIMED_OUT after BLOCKING_RECEIVE_LIMIT_MS or on a
// failed port, with "ErrorCode_13" as for any receive time-out.
int32_t receiveByteBlocking();
// True once the whole buffer is written; false, after a line that says so,
// when the port took nothing for BLOCK_STALL_LIMIT_MS (the caller fails as on
// a rejected block). Time spent waiting for the key does not count.
bool writeBlock(const uint8_t* data, uint32_t length, bool keyAfterError);
void waitSeconds(uint32_t seconds);
// Returns at the first tick reading more than `milliseconds` after the call;
// the limit need not be whole.
void waitMilliseconds(double milliseconds);

// The 32-bit millisecond tick counter of the link.
uint32_t tickCount();

void resetTransportState();

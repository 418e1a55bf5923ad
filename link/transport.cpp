#include "link/transport.h"

#include "console/end_request.h"
#include "console/halt.h"
#include "console/keyboard.h"
#include "console/output.h"
#include "link/link_environment.h"
#include "link/serial_port.h"

bool timingArmed = false;
bool linkFailed = false;
bool searching = false;
bool haltAtTimeOut = false;
bool skipAfterTimeOut = false;
uint32_t bytesNotSent = 0;

namespace {

const char* const SEND_WRITE_ERROR = "SendCommand:: WriteFile error\n";
const char* const SEND_TIMED_OUT = "ErrorCode_14,%d\n";
const char* const RECEIVE_TIMED_OUT_TEXT = "ErrorCode_13\n";
const char* const BLOCK_WRITE_ERROR = "sendBuf: WriteFile error\n";
const char* const BLOCK_STALLED = "sendBuf: port took nothing for %us, block given up\n";

uint32_t elapsedSince(uint32_t start) { return linkEnvironment().tickCount() - start; }

void haltIfAsked() {
    if (haltAtTimeOut && !searching) haltRun();
}

int32_t receiveTimedOut() {
    if (!searching) reportFormatted(RECEIVE_TIMED_OUT_TEXT);
    linkFailed = true;
    haltIfAsked();
    return RECEIVE_TIMED_OUT;
}

// Waits on the port (a byte ends the wait at once) for what is left of the
// limit and a millisecond beyond. One wait for all of it: a poll that ends
// by its time-out costs a wake-up and brings nothing.
void awaitInput(uint32_t start, uint32_t limitMs) {
    uint32_t elapsed = elapsedSince(start);
    if (elapsed <= limitMs) linkEnvironment().waitForInput(portHandle, limitMs - elapsed + 1);
}

// Reads one byte at a time until one arrives or more than limitMs have
// passed. Under the transfer profile a read of an empty port waits its
// millisecond, so the port is waited on before each read; under the search
// profile a read returns at once and goes first. Every wait is followed by a
// read, also one that ends past the limit: a byte that came while the
// process was late to wake is taken and dropped with the time-out, where it
// would otherwise be the next receive's answer.
int32_t receiveWithin(uint32_t limitMs) {
    if (skipAfterTimeOut && linkFailed) return RECEIVE_TIMED_OUT;
    const LinkEnvironment& env = linkEnvironment();
    const uint32_t start = env.tickCount();
    bool readFirst = currentTimeoutProfile() != TimeoutProfile::Transfer;
    for (;;) {
        endRunIfRequested();
        if (!readFirst) awaitInput(start, limitMs);
        readFirst = false;
        uint8_t value = 0;
        IoResult result = env.read(portHandle, &value, 1);
        // A port that fails a read has gone (unplugged, closed under us); it
        // will not deliver, so waiting out the limit would only hold the run.
        if (!result.ok && result.count == 0) return receiveTimedOut();
        if (elapsedSince(start) > limitMs) return receiveTimedOut();
        if (result.count > 0) return value;
    }
}

uint32_t limitFor(uint32_t armedLimitMs) { return timingArmed ? armedLimitMs : UNARMED_LIMIT_MS; }

// Sleeps until more than limitMs have elapsed since start, in pieces.
void waitBeyond(uint32_t start, double limitMs) {
    const LinkEnvironment& env = linkEnvironment();
    for (;;) {
        endRunIfRequested();
        uint32_t elapsed = elapsedSince(start);
        if (double(elapsed) > limitMs) return;
        // The first whole millisecond count beyond the limit.
        double remaining = double(uint64_t(limitMs) + 1 - elapsed);
        env.sleepMilliseconds(remaining < WAIT_CHUNK_MS ? uint32_t(remaining) : WAIT_CHUNK_MS);
    }
}

}  // namespace

void sendByte(uint8_t value) {
    if (skipAfterTimeOut && linkFailed) {
        ++bytesNotSent;
        return;
    }
    const LinkEnvironment& env = linkEnvironment();
    const uint32_t limitMs = limitFor(SEND_LIMIT_MS);
    const uint32_t start = env.tickCount();
    for (;;) {
        endRunIfRequested();
        IoResult result = env.write(portHandle, &value, 1);
        // A write the port refuses outright means the port has gone (a
        // pulled cable): retrying until the limit would only hold the run
        // up for four seconds per byte.
        if (!result.ok) consoleOnly(SEND_WRITE_ERROR);
        // Checked before success: a byte that went out only after the limit
        // still counts as not sent.
        if (!result.ok || elapsedSince(start) > limitMs) {
            if (!searching) reportFormatted(SEND_TIMED_OUT, int(value));
            linkFailed = true;
            ++bytesNotSent;
            haltIfAsked();
            return;
        }
        if (result.count > 0) return;
    }
}

int32_t receiveByte() { return receiveWithin(limitFor(RECEIVE_LIMIT_MS)); }

int32_t receiveByteWithin(uint32_t seconds) { return receiveWithin(limitFor(seconds * 1000u)); }

int32_t receiveByteBlocking() { return receiveWithin(BLOCKING_RECEIVE_LIMIT_MS); }

bool writeBlock(const uint8_t* data, uint32_t length, bool keyAfterError) {
    const LinkEnvironment& env = linkEnvironment();
    uint32_t written = 0;
    uint32_t lastProgress = env.tickCount();
    while (written < length) {
        endRunIfRequested();
        IoResult result = env.write(portHandle, data + written, length - written);
        if (!result.ok) {
            reportFormatted(BLOCK_WRITE_ERROR);
            if (keyAfterError) {
                // The technician reading the message is no stall of the port.
                const uint32_t keyWaitStart = env.tickCount();
                readConsoleKey();
                lastProgress += elapsedSince(keyWaitStart);
            }
        }
        uint32_t remaining = length - written;
        written += result.count < remaining ? result.count : remaining;
        if (written == length) return true;
        if (result.count > 0) {
            lastProgress = env.tickCount();
        } else if (elapsedSince(lastProgress) > BLOCK_STALL_LIMIT_MS) {
            reportFormatted(BLOCK_STALLED, unsigned(BLOCK_STALL_LIMIT_MS / 1000));
            return false;
        }
        if (!result.ok) env.sleepMilliseconds(BLOCK_RETRY_PAUSE_MS);
    }
    return true;
}

void waitSeconds(uint32_t seconds) { waitMilliseconds(double(seconds * 1000u)); }

void waitMilliseconds(double milliseconds) {
    uint32_t start = linkEnvironment().tickCount();
    waitBeyond(start, milliseconds);
}

uint32_t tickCount() { return linkEnvironment().tickCount(); }

void resetTransportState() {
    timingArmed = false;
    linkFailed = false;
    searching = false;
    haltAtTimeOut = false;
    skipAfterTimeOut = false;
    bytesNotSent = 0;
}

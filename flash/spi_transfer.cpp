#include "flash/spi_transfer.h"

#include "console/output.h"
#include "dialogue/confirmation.h"
#include "flash/block_lookahead.h"
#include "flash/progress.h"
#include "flash/transfer_steps.h"
#include "link/protocol_codes.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "package/firmware_package.h"

namespace {

// Goes to the device as the header's last byte and also picks the sending path in sendSegment.
constexpr uint8_t BYTE_SEGMENT_MODE = 0;
constexpr uint8_t BLOCK_SEGMENT_MODE = 1;
// In engineering mode segment 0 carries this one byte.
constexpr uint8_t ENGINEERING_MARKER = 0x01;
constexpr int32_t ENGINEERING_SEGMENT_LENGTH = 1;
// A multiple of the 256-byte block (36 of them), since sendSegmentBlocks looks only at block ends.
constexpr int32_t SPI_PROGRESS_INTERVAL = 9216;
constexpr uint32_t CONTINUATION_LIMIT_SECONDS = 30;
// Variant 2: each checksum byte has the receive's usual 60 seconds.
constexpr uint32_t CHECKSUM_BYTE_LIMIT_SECONDS = RECEIVE_LIMIT_MS / 1000;

struct SpiRun {
    ProtocolVariant variant;
    uint8_t failureCount;   // variant 2, over the whole phase
};

// The pointer is borrowed, either from firmwarePackage or from the static marker byte, so a
// segment must not outlive the loaded package.
struct OutgoingSegment {
    const uint8_t* bytes;
    int32_t length;
    uint32_t address;
    uint8_t mode;
};

OutgoingSegment prepareSegment(int index) {
    const SpiSegment& stored = firmwarePackage.spiImage.segments[index];
    OutgoingSegment segment = {stored.bytes, stored.length, stored.address,
                               index == SPI_RESOURCE_SEGMENT ? BLOCK_SEGMENT_MODE : BYTE_SEGMENT_MODE};
    if (index == SPI_ENGINEERING_SEGMENT && updatePlan.engineeringMode) {
        segment.bytes = &ENGINEERING_MARKER;
        segment.length = ENGINEERING_SEGMENT_LENGTH;
        // The flag is used up here, so another run of the phase sends the stored segment unless
        // the flag is set again.
        updatePlan.engineeringMode = false;
    }
    return segment;
}

// The device's own waits after the header words, before it takes data.
void sendSegmentHeader(const OutgoingSegment& segment) {
    sendWord(uint32_t(segment.length));
    waitSeconds(1);
    sendWord(segment.address);
    waitSeconds(1);
    waitSeconds(3);
    sendByte(segment.mode);
    waitSeconds(1);
}

void sendSegmentBytes(const OutgoingSegment& segment) {
    for (int32_t j = 0; j < segment.length; ++j) {
        sendByte(segment.bytes[j]);
        if (j % SPI_PROGRESS_INTERVAL == 0) progressCheckpoint(j, ProgressForm::Integer, "Updata %d%\n");
    }
}

void reportGivingUp(uint32_t received, uint32_t sum) { reportFormatted("ErrorCode_18,%X,%x\n", received, sum); }

// Variant 1: an 8-bit checksum. False when the phase fails on this block.
bool sendBlockVariant1(const ReadyBlock& block) {
    const uint32_t sum = block.sum;
    for (uint32_t resends = 0;; ++resends) {
        if (!writeBlock(block.bytes, BLOCK_SIZE, true)) return false;
        prepareNextBlock();
        ChecksumReply reply = receiveChecksumVariant1(sum);
        if (reply.missing) {
            reportGivingUp(reply.received, sum + 1);
            return false;
        }
        if (reply.matches) {
            sendByte(ACK);
            return true;
        }
        if (resends >= MAX_BLOCK_RESENDS) {
            reportGivingUp(reply.received, sum);
            return false;
        }
        sendByte(NAK);
        report("ErrorCode_15\n");
        countPause(REJECTED_BLOCK_PAUSE_STEPS);
    }
}

// Variant 2: the full 16-bit sum, high byte first, then a continuation byte.
bool sendBlockVariant2(SpiRun& run, const ReadyBlock& block) {
    const uint32_t sum = block.sum;
    for (;;) {
        if (!writeBlock(block.bytes, BLOCK_SIZE, false)) return false;
        prepareNextBlock();
        ChecksumReply reply = receiveChecksumVariant2(sum, CHECKSUM_BYTE_LIMIT_SECONDS);
        spendRejectionsOnMissing(reply, run.failureCount);
        uint32_t expected = reply.missing ? sum + 1 : sum;
        if (reply.matches) {
            sendByte(ACK);
            return receiveByteWithin(CONTINUATION_LIMIT_SECONDS) != RECEIVE_TIMED_OUT;
        }
        if (run.failureCount >= PHASE_MAX_REJECTIONS) {
            reportGivingUp(reply.received, expected);
            return false;
        }
        sendByte(NAK);
        reportFormatted("tempCks=%X,Cks1=%X,Cks2=%X,Tran1024Cks=%X\n", reply.received, uint32_t(reply.high),
                        uint32_t(reply.low), expected);
        report("ErrorCode_15\n");
        ++run.failureCount;
    }
}

bool sendSegmentBlocks(SpiRun& run, const OutgoingSegment& segment) {
    int32_t blocks = segment.length / int32_t(BLOCK_SIZE);
    startPlainBlocks(segment.bytes, segment.length);
    for (int32_t k = 0; k < blocks; ++k, advanceBlock()) {
        const ReadyBlock& block = currentBlock();
        bool accepted = run.variant == ProtocolVariant::Variant1 ? sendBlockVariant1(block)
                                                                 : sendBlockVariant2(run, block);
        if (!accepted) return false;
        if (block.end % SPI_PROGRESS_INTERVAL == 0) {
            progressCheckpoint(block.end, ProgressForm::Integer, "Updated %d%\n");
        }
    }
    return true;
}

// False when the phase has failed (its message shown).
bool sendSegment(SpiRun& run, int index) {
    if (!sendAndExpectEcho(SEGMENT_BEGIN)) {
        sendByte(NAK);
        report("ErrorCode_6\n");
        return false;
    }
    sendByte(ACK);
    // Prepared only after the echo, so a failed opening leaves engineeringMode set.
    OutgoingSegment segment = prepareSegment(index);
    sendSegmentHeader(segment);
    // An empty segment still gets its opening and header, so the device is told of it.
    if (segment.length == 0) return true;
    if (segment.mode == BLOCK_SEGMENT_MODE) return sendSegmentBlocks(run, segment);
    sendSegmentBytes(segment);
    return true;
}

}  // namespace

uint8_t transferSpiImage(ProtocolVariant variant) {
    SpiRun run = {variant, 0};
    if (!eraseAndAwaitEcho(SPI_PHASE, variant, "Waitting Chip Earse\n", "Chip Earse Complete\n")) {
        report("ErrorCode_5\n");
        return NAK;
    }
    for (int index = 0; index < SPI_SEGMENT_COUNT; ++index) {
        if (!sendSegment(run, index)) return NAK;
    }
    if (!sendAndExpectEcho(SPI_END)) {
        sendByte(NAK);
        report("ErrorCode_4\n");
        return NAK;
    }
    sendByte(ACK);
    return PHASE_OK;
}

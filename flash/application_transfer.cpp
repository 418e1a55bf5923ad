#include "flash/application_transfer.h"

#include "console/output.h"
#include "flash/block_lookahead.h"
#include "flash/block_scrambler.h"
#include "flash/progress.h"
#include "flash/transfer_steps.h"
#include "link/protocol_codes.h"
#include "link/transport.h"
#include "package/firmware_package.h"

namespace {

// Sends the current block until the device's 8-bit checksum matches. False
// when the phase fails on it: the write gave up, no checksum came, or the
// device kept refusing it.
bool sendUntilChecksumMatches() {
    const ReadyBlock& block = currentBlock();
    const uint32_t sum = block.sum;
    for (uint32_t resends = 0;; ++resends) {
        if (!writeBlock(block.bytes, BLOCK_SIZE, true)) return false;
        prepareNextBlock();
        int32_t checksum = receiveByteBlocking();
        if (checksum == RECEIVE_TIMED_OUT) return false;
        if (uint32_t(checksum) == (sum & 0xFF)) return true;
        reportFormatted("ErrorCode_15,%X,%X\n", uint32_t(checksum), sum);
        // The phase's closing NAK from the driver stands for this rejection.
        if (resends >= MAX_BLOCK_RESENDS) return false;
        sendByte(NAK);
    }
}

// The device's confirmation of a written block, echoed back as it came
// (0xFF after a time-out). True when it is ACK.
bool confirmBlock() {
    sendByte(ACK);
    int32_t confirmation = receiveByte();
    sendByte(uint8_t(confirmation));
    if (confirmation == ACK) return true;
    report("ErrorCode_16\n");
    return false;
}

}  // namespace

uint8_t transferApplication() {
    int32_t blocks = firmwarePackage.appImage.length / int32_t(BLOCK_SIZE);
    startScrambledBlocks(IMAGE_APPLICATION, firmwarePackage.appImage.length);
    for (int32_t confirmed = 0; confirmed < blocks; advanceBlock()) {
        if (!sendUntilChecksumMatches()) return NAK;
        if (!confirmBlock()) return NAK;
        ++confirmed;
        progressCheckpoint(confirmed * int32_t(BLOCK_SIZE), ProgressForm::Integer, "Updated %d%\n");
    }
    return PHASE_OK;
}

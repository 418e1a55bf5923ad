#include "flash/bootloader_transfer.h"

#include "console/output.h"
#include "flash/block_lookahead.h"
#include "flash/block_scrambler.h"
#include "flash/progress.h"
#include "flash/transfer_steps.h"
#include "link/protocol_codes.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "package/firmware_package.h"

namespace {

// Sent where an SPI segment header carries its address.
constexpr uint32_t BOOT_HEADER_WORD = 0x2100;
constexpr uint32_t CHECKSUM_BYTE_LIMIT_SECONDS = 5;
constexpr uint32_t GO_ON_LIMIT_SECONDS = 60;
constexpr int32_t BOOT_PROGRESS_INTERVAL = 4096;

struct BootRun {
    ProtocolVariant variant;
    uint8_t failureCount;   // over the whole phase
    bool good;
};

ChecksumReply receiveChecksum(BootRun& run, uint32_t sum) {
    ChecksumReply reply = run.variant == ProtocolVariant::Variant1
                              ? receiveChecksumVariant1(sum)
                              : receiveChecksumVariant2(sum, CHECKSUM_BYTE_LIMIT_SECONDS);
    // A missing reply lifts the count to 50, past the limit of 10, so sendBlock gives up at once
    // instead of resending.
    spendRejectionsOnMissing(reply, run.failureCount);
    return reply;
}

// GivenUp and WriteFailed are kept apart because a variant-2 device still sends its go-on byte
// after a given-up last block, whereas a failed write ends the phase at once.
enum class BlockEnd { Accepted, GivenUp, WriteFailed };

// The current block until the device takes it or the phase's rejections are spent.
BlockEnd sendBlock(BootRun& run) {
    const ReadyBlock& block = currentBlock();
    const uint32_t sum = block.sum;
    for (;;) {
        if (!writeBlock(block.bytes, BLOCK_SIZE, false)) return BlockEnd::WriteFailed;
        prepareNextBlock();
        ChecksumReply reply = receiveChecksum(run, sum);
        if (reply.matches) {
            sendByte(ACK);
            return BlockEnd::Accepted;
        }
        if (run.failureCount >= PHASE_MAX_REJECTIONS) {
            sendByte(GIVE_UP);
            // A missing reply shows as the block sum + 1.
            reportFormatted("ErrorCode_18,%X,%x\n", reply.missing ? sum + 1 : reply.received, sum);
            return BlockEnd::GivenUp;
        }
        sendByte(NAK);
        report("ErrorCode_17\n");
        ++run.failureCount;
        if (run.variant == ProtocolVariant::Variant1) countPause(REJECTED_BLOCK_PAUSE_STEPS);
    }
}

uint32_t storedImageSum() {
    const BootloaderImage& image = firmwarePackage.bootloaderImage;
    // Taken over the plain package bytes, whereas blockSum in sendBlock covers the scrambled ones.
    uint32_t sum = 0;
    for (int32_t i = 0; i < image.length; ++i) sum += image.bytes[i];
    return sum;
}

// The device's 32-bit sum of what it received, against the image as stored.
bool deviceSumMatches() {
    sendByte(BOOT_VERIFY);
    waitSeconds(1);
    uint32_t expected = storedImageSum();
    uint32_t deviceSum = 0;
    bool missing = false;
    for (int i = 0; i < 4; ++i) {
        int32_t b = receiveByte();
        // The low byte of a time-out enters the sum like data, so this flag is what rules out a
        // chance match.
        if (b == RECEIVE_TIMED_OUT) missing = true;
        deviceSum = deviceSum << 8 | uint32_t(b & 0xFF);
    }
    return !missing && deviceSum == expected;
}

bool goOnByteArrives() { return receiveByteWithin(GO_ON_LIMIT_SECONDS) != RECEIVE_TIMED_OUT; }

void sendHeader() {
    sendWord(uint32_t(firmwarePackage.bootloaderImage.length));
    waitSeconds(1);
    sendWord(BOOT_HEADER_WORD);
    waitSeconds(1);
    waitSeconds(3);
}

}  // namespace

uint8_t transferBootloader(ProtocolVariant variant) {
    BootRun run = {variant, 0, true};
    if (!eraseAndAwaitEcho(BOOT_ERASE, variant, "Waitting Chip BlockEarse\n", "Chip Earse complete\n")) {
        report("ErrorCode_10\n");
        return NAK;
    }
    sendHeader();
    bool variant1 = variant == ProtocolVariant::Variant1;
    startScrambledBlocks(IMAGE_BOOTLOADER, firmwarePackage.bootloaderImage.length);
    for (;; advanceBlock()) {
        BlockEnd end = sendBlock(run);
        if (end == BlockEnd::WriteFailed) return NAK;
        if (end == BlockEnd::GivenUp) run.good = false;
        const int32_t sent = currentBlock().end;
        if (sent % BOOT_PROGRESS_INTERVAL == 0) {
            progressCheckpoint(sent, ProgressForm::Fractional, "Updated %0.0f%\n");
        }
        bool last = sent >= firmwarePackage.bootloaderImage.length;
        if (variant1) {
            if (last || !run.good) break;
            continue;
        }
        // The device sends its go-on byte after the last block even when it was given up.
        if (last) {
            if (!goOnByteArrives()) run.good = false;
            break;
        }
        if (!run.good) break;
        if (!goOnByteArrives()) {
            run.good = false;
            break;
        }
    }
    if (!variant1 && run.good && !deviceSumMatches()) run.good = false;
    return run.good ? PHASE_OK : NAK;
}

// For 46,600 bytes, 46,600 / 466 is 100 seconds, plus 5 gives 105, returned as 105,000 ms.
double bootloaderFinishMilliseconds(int32_t length) {
    // Each step rounded to single precision; only the product is wider.
    float seconds = float(length);
    seconds = seconds / BOOTLOADER_BYTES_PER_SECOND;
    seconds = seconds + BOOTLOADER_EXTRA_SECONDS;
    return 1000.0 * double(seconds);
}

void waitForBootloaderFinish() {
    waitMilliseconds(bootloaderFinishMilliseconds(firmwarePackage.bootloaderImage.length));
}

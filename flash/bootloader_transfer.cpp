#include "flash/bootloader_transfer.h"

#include "app/output.h"
#include "dialogue/block_scrambler.h"
#include "flash/firmware_package.h"
#include "flash/progress.h"
#include "flash/transfer_steps.h"
#include "link/serial_port.h"
#include "link/transport.h"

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

struct ChecksumAnswer {
    uint32_t value;   // as shown in the give-up line
    bool matches;
};

// A missing answer counts as the block sum + 1 and spends the rejections.
ChecksumAnswer missingChecksum(BootRun& run, uint32_t sum) {
    run.failureCount = FAILURE_COUNT_SPENT;
    return {sum + 1, false};
}

ChecksumAnswer receiveChecksum(BootRun& run, uint32_t sum) {
    if (run.variant == ProtocolVariant::Variant1) {
        int32_t answer = receiveByteBlocking();
        if (answer == RECEIVE_TIMED_OUT) return missingChecksum(run, sum);
        return {uint32_t(answer), uint32_t(answer) == (sum & 0xFF)};
    }
    int32_t high = receiveByteWithin(CHECKSUM_BYTE_LIMIT_SECONDS);
    int32_t low = receiveByteWithin(CHECKSUM_BYTE_LIMIT_SECONDS);
    if (high == RECEIVE_TIMED_OUT || low == RECEIVE_TIMED_OUT) return missingChecksum(run, sum);
    uint32_t value = uint32_t(high) << 8 | uint32_t(low);
    return {value, value == sum};
}

enum class BlockEnd { Accepted, GivenUp, WriteFailed };

// blockBuffer until the device takes it or the phase's rejections are spent.
BlockEnd sendBlock(BootRun& run) {
    uint32_t sum = blockSum(blockBuffer);
    for (;;) {
        if (!writeBlock(blockBuffer, BLOCK_SIZE, false)) return BlockEnd::WriteFailed;
        ChecksumAnswer answer = receiveChecksum(run, sum);
        if (answer.matches) {
            sendByte(ACK);
            return BlockEnd::Accepted;
        }
        if (run.failureCount >= PHASE_MAX_REJECTIONS) {
            sendByte(GIVE_UP);
            reportFormatted("ErrorCode_18,%X,%x\n", answer.value, sum);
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
    imageReadPosition = 0;
    BootRun run = {variant, 0, true};
    if (!eraseAndAwaitEcho(BOOT_ERASE, variant, "Waitting Chip BlockEarse\n", "Chip Earse complete\n")) {
        report("ErrorCode_10\n");
        return NAK;
    }
    sendHeader();
    bool variant1 = variant == ProtocolVariant::Variant1;
    for (;;) {
        scrambleNextBlock(IMAGE_BOOTLOADER);
        BlockEnd end = sendBlock(run);
        if (end == BlockEnd::WriteFailed) return NAK;
        if (end == BlockEnd::GivenUp) run.good = false;
        if (imageReadPosition % BOOT_PROGRESS_INTERVAL == 0) {
            progressCheckpoint(imageReadPosition, ProgressForm::Fractional, "Updated %0.0f%\n");
        }
        bool last = imageReadPosition >= firmwarePackage.bootloaderImage.length;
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

// The device's side of the three phases: SPI resource image, application,
// bootloader. Every block is checked against the package.
#include <cstring>

#include "exchange.h"
#include "findings.h"
#include "package_layout.h"
#include "protocol.h"
#include "wire.h"

namespace {

// Larger than any segment this device's SPI flash can hold.
constexpr uint32_t SEGMENT_LIMIT = 16u << 20;
constexpr uint8_t WRONG_ERASE_ECHO = 0x00;
constexpr uint8_t WRONG_MARKER_ECHO = 0x00;
constexpr uint8_t ENGINEERING_MARKER = 0x01;
constexpr uint8_t CONTINUATION = ACK;

const FaultOptions& faults() { return device.options->faults; }
int variant() { return findings.variant; }

// Rejections still to make at this block (wrong checksums).
uint32_t* rejectionsLeft(int phase, uint32_t block) {
    for (BlockFault& f : device.rejectsLeft)
        if (f.phase == phase && f.block == block && f.count > 0) return &f.count;
    return nullptr;
}

// Checksum bytes to leave out at this block, 0 for none.
uint32_t missingChecksumBytes(int phase, uint32_t block) {
    for (const BlockFault& f : faults().missingChecksums)
        if (f.phase == phase && f.block == block) return f.count;
    return 0;
}

void fail(PhaseFindings& p, const std::string& why) {
    p.failedOnDevice = true;
    if (p.failure.empty()) p.failure = why;
}

std::string blockName(int phase, uint32_t block) {
    return "phase " + std::to_string(phase) + " block " + std::to_string(block);
}

void compareBlock(PhaseFindings& p, uint32_t block, const uint8_t* received, const uint8_t* expected) {
    ++p.blocksAccepted;
    if (std::memcmp(received, expected, BLOCK_SIZE) != 0) {
        if (!p.blocksDiffering) p.firstDifferingBlock = block;
        ++p.blocksDiffering;
    }
}

// A block the host did not finish: after a rejection a bounded host may
// give up, and its lone byte is then the closing byte.
PhaseResult partialBlock(PhaseFindings& p, int phase, uint32_t block, uint32_t got, const uint8_t* bytes) {
    if (wireEnded()) return stop();
    if (got == 1 && p.checksumsRejected > 0) {
        fail(p, "the host gave up after rejected checksums");
        return haveClosing(bytes[0]);
    }
    violation(blockName(phase, block) + ": only " + std::to_string(got) + " of 256 bytes");
    return stop();
}

// The checksum the device reports for a block, with its faults.
struct ChecksumTurn {
    bool wrong = false;
    uint32_t missing = 0;
    bool damaged = false;  // a byte of the block lost or changed on the line
};

ChecksumTurn sendChecksum(PhaseFindings& p, int phase, uint32_t block, uint32_t sum, int bytes) {
    ChecksumTurn turn;
    turn.missing = missingChecksumBytes(phase, block);
    if (turn.missing) {
        if (turn.missing > uint32_t(bytes)) turn.missing = uint32_t(bytes);
        faultInjected(blockName(phase, block) + ": " + std::to_string(turn.missing) + " checksum byte(s) left out");
        fail(p, "checksum missing");
        if (bytes == 2 && turn.missing == 1) wireSend(uint8_t(sum >> 8));
        return turn;
    }
    uint32_t* left = rejectionsLeft(phase, block);
    if (left) {
        --*left;
        turn.wrong = true;
        ++p.checksumsRejected;
        faultInjected(blockName(phase, block) + ": wrong checksum");
        sum += 1;
    }
    if (bytes == 2) wireSend(uint8_t(sum >> 8));
    wireSend(uint8_t(sum));
    return turn;
}

bool echoErase(EchoFault fault, uint8_t command, PhaseFindings& p, const char* what) {
    if (fault == EchoFault::WRONG) {
        faultInjected(std::string(what) + " echoed wrongly");
        wireSend(WRONG_ERASE_ECHO);
    } else if (fault == EchoFault::MISSING) {
        faultInjected(std::string(what) + " not echoed");
    } else {
        wireSend(command);
        return true;
    }
    fail(p, std::string(what) + " echo fault");
    return false;
}

// A marker whose echo the host found wrong: it answers NAK, then the driver closes.
PhaseResult rejectedMarker(PhaseFindings& p, const std::string& what) {
    fail(p, what + " echo fault");
    int b = hostByte();
    if (b < 0) return stop();
    if (b != NAK) violation(what + ": expected NAK after a wrong echo, got " + hexByte(b));
    return readClosing();
}

// --- The block exchange, shared by the three phases ---------------------------

// What one phase does around the shared exchange of a block.
struct BlockDialect {
    int phase;
    int checksumBytes;   // 1: the sum's low byte; 2: the 16-bit sum, high byte first
    // How the exchange ends on a checksum left out; nullptr: the host still answers (with EA).
    PhaseResult (*afterMissingChecksum)();
    // The host stops answering once it has seen more rejections than it resends.
    bool hostStopsAfterRejections;
    // The block the host confirmed with ACK: carryOn() for the next block, or how the phase ends.
    PhaseResult (*accepted)(uint32_t k, const uint8_t* block);
    // The host gave the block up (EA); nullptr where EA is not the phase's.
    PhaseResult (*givenUp)(uint32_t k, const ChecksumTurn& turn, bool last);
};

// One block, resent until the host confirms it: carryOn(), or how the phase ends.
PhaseResult exchangeBlock(const BlockDialect& d, uint32_t k, bool last) {
    PhaseFindings& p = findings.phase[d.phase];
    uint8_t block[BLOCK_SIZE];
    for (;;) {
        wireBlock(k);
        uint32_t lostBefore = wireHostBytesLost(), damagedBefore = wireHostBytesDamaged();
        uint32_t got = hostBlock(block);
        if (got < BLOCK_SIZE) {
            // A byte lost on the line: the block ends short at the device's
            // gap time-out, and it takes what came, its checksum of those bytes.
            if (got == 0 || wireEnded() || wireHostBytesLost() == lostBefore)
                return partialBlock(p, d.phase, k, got, block);
            std::memset(block + got, 0, BLOCK_SIZE - got);
        }
        uint32_t sum = blockSum(block);
        ChecksumTurn turn = sendChecksum(p, d.phase, k, d.checksumBytes == 1 ? sum & 0xFF : sum, d.checksumBytes);
        // The line lost or changed a byte of it: a rejection is what the host owes.
        turn.damaged = wireHostBytesDamaged() != damagedBefore;
        if (turn.missing && d.afterMissingChecksum) return d.afterMissingChecksum();
        if (d.hostStopsAfterRejections && p.checksumsRejected > HOST_RESEND_LIMIT) {
            // The host gives up without a word; the driver closes.
            fail(p, "more than " + std::to_string(HOST_RESEND_LIMIT) + " rejected blocks");
            return readClosing();
        }
        int answer = hostByte();
        if (answer < 0) return stop();
        if (answer == ACK) {
            if (turn.wrong || turn.missing) violation(blockName(d.phase, k) + ": wrong or missing checksum accepted");
            return d.accepted(k, block);
        }
        if (answer == NAK) {
            if (!turn.wrong && !turn.damaged)
                violation(blockName(d.phase, k) + ": correct checksum answered with NAK");
            if (d.givenUp && turn.missing) violation(blockName(d.phase, k) + ": NAK after a missing checksum, expected EA");
            if (d.givenUp && p.resends >= HOST_RESEND_LIMIT)
                violation(blockName(d.phase, k) + ": NAK after " + std::to_string(HOST_RESEND_LIMIT) +
                          " rejections, expected EA");
            ++p.resends;
            continue;
        }
        if (answer == GIVE_UP && d.givenUp) return d.givenUp(k, turn, last);
        violation(blockName(d.phase, k) + ": expected AA" + (d.givenUp ? ", EE or EA" : " or EE") +
                  " after the checksum, got " + hexByte(answer));
        return stop();
    }
}

// Variant 2: the byte with which the device asks for the next block, left
// out at block `leaveOutAt` where the fault asks for it.
PhaseResult goOn(int phase, uint32_t k, uint32_t leaveOutAt, const std::string& what) {
    if (variant() == 1) return carryOn();
    if (leaveOutAt == k) {
        faultInjected(blockName(phase, k) + ": no " + what);
        fail(findings.phase[phase], what + " missing");
        return readClosing();
    }
    wireSend(CONTINUATION);
    return carryOn();
}

PhaseResult exchangeBlocks(const BlockDialect& d, uint32_t blocks) {
    for (uint32_t k = 1; k <= blocks; ++k) {
        PhaseResult r = exchangeBlock(d, k, k == blocks);
        if (r.next != PhaseNext::CONTINUE) return r;
    }
    return carryOn();
}

// --- Phase-1 ---------------------------------------------------------------

struct ExpectedSegment {
    uint32_t length;
    const uint8_t* bytes;
};

ExpectedSegment expectedSegment(int i) {
    if (i == 1) return {uint32_t(PACKAGE_SPI_CONFIG_LENGTH), zr48_package_spi_config};
    if (i == BLOCK_SEGMENT) return {uint32_t(PACKAGE_SPI_RESOURCE_LENGTH), zr48_package_spi_resource};
    return {0, nullptr};
}

PhaseResult spiBlockAccepted(uint32_t k, const uint8_t* block) {
    PhaseFindings& p = findings.phase[1];
    const ExpectedSegment expected = expectedSegment(BLOCK_SEGMENT);
    uint64_t offset = uint64_t(k - 1) * BLOCK_SIZE;
    if (offset + BLOCK_SIZE <= expected.length) {
        compareBlock(p, k, block, expected.bytes + offset);
    } else {
        ++p.blocksAccepted;
        ++p.blocksDiffering;
    }
    findings.segments[BLOCK_SEGMENT].bytesReceived += BLOCK_SIZE;
    return goOn(1, k, faults().continuationMissing, "continuation byte");
}

PhaseResult spiBlocks(uint32_t length) {
    if (length % BLOCK_SIZE) violation("segment 3: length " + std::to_string(length) + " is no multiple of 256");
    const BlockDialect variant1 = {1, 1, failureTail, false, spiBlockAccepted, nullptr};
    const BlockDialect variant2 = {1, 2, readClosing, true, spiBlockAccepted, nullptr};
    return exchangeBlocks(variant() == 1 ? variant1 : variant2, length / BLOCK_SIZE);
}

// One segment, S1 to S7.
PhaseResult spiSegment(int i) {
    PhaseFindings& p = findings.phase[1];
    SegmentFindings& s = findings.segments[i];
    std::string name = "segment " + std::to_string(i);
    int b = hostByte();
    if (b < 0) return stop();
    if (b != SEGMENT_BEGIN) {
        violation(name + ": expected B1, got " + hexByte(b));
        return stop();
    }
    if (faults().segmentEcho == i) {
        faultInjected(name + ": SEGMENT_BEGIN echoed wrongly");
        wireSend(WRONG_MARKER_ECHO);
        return rejectedMarker(p, name + " begin");
    }
    wireSend(SEGMENT_BEGIN);
    b = hostByte();
    if (b < 0) return stop();
    if (b != ACK) {
        violation(name + ": expected AA after the echo, got " + hexByte(b));
        return stop();
    }
    uint32_t length = 0, address = 0;
    if (!hostWord(length) || !hostWord(address)) return stop();
    int mode = hostByte();
    if (mode < 0) return stop();
    s.seen = true;
    s.length = length;
    s.address = address;
    s.mode = mode;
    ExpectedSegment expected = expectedSegment(i);
    if (i == 0 && length == 1) {
        s.engineeringMarker = true;
        expected.length = 1;
    }
    int expectedMode = i == BLOCK_SEGMENT ? 1 : 0;
    s.headerMatches = length == expected.length && address == PACKAGE_SPI_ADDRESSES[i] && mode == expectedMode;
    if (!s.headerMatches)
        violation(name + ": header length " + std::to_string(length) + " address " + std::to_string(address) +
                  " mode " + std::to_string(mode) + ", expected " + std::to_string(expected.length) + " " +
                  std::to_string(PACKAGE_SPI_ADDRESSES[i]) + " " + std::to_string(expectedMode));
    if (length > SEGMENT_LIMIT) {
        violation(name + ": length beyond the SPI flash");
        return stop();
    }
    if (mode == 1) return spiBlocks(length);
    for (uint32_t j = 0; j < length; ++j) {
        b = hostByte();
        if (b < 0) return stop();
        ++s.bytesReceived;
        bool matches = s.engineeringMarker ? b == ENGINEERING_MARKER
                                           : (j < expected.length && expected.bytes && b == expected.bytes[j]);
        if (!matches) ++s.bytesDiffering;
    }
    return carryOn();
}

// --- Phase-2 helpers ---------------------------------------------------------

// The device's confirmation of a block it took, echoed by the host.
PhaseResult applicationBlockAccepted(uint32_t k, const uint8_t* block) {
    PhaseFindings& p = findings.phase[2];
    uint8_t image[BLOCK_SIZE];
    unscrambleBlock(device.key, block, image, BLOCK_SIZE);
    compareBlock(p, k, image, zr48_package_app + uint64_t(k - 1) * BLOCK_SIZE);
    int confirmation = ACK;
    if (faults().confirmationBlock == k) {
        confirmation = faults().confirmationValue;
        faultInjected(blockName(2, k) + (confirmation < 0 ? ": no confirmation"
                                                          : ": confirmation " + hexByte(confirmation)));
    }
    // Without a confirmation the host times out and echoes FF.
    if (confirmation >= 0) wireSend(uint8_t(confirmation));
    int echo = hostByte();
    if (echo < 0) return stop();
    int expectedEcho = confirmation < 0 ? 0xFF : confirmation;
    if (echo != expectedEcho)
        violation(blockName(2, k) + ": confirmation echoed as " + hexByte(echo) + ", expected " + hexByte(expectedEcho));
    if (confirmation != ACK) {
        fail(p, "confirmation other than ACK");
        return readClosing();
    }
    return carryOn();
}

// --- Phase-3 helpers ---------------------------------------------------------

// The device's running sum of the bootloader it took, for BOOT_VERIFY.
uint32_t bootImageSum = 0;

PhaseResult bootloaderBlockAccepted(uint32_t k, const uint8_t* block) {
    PhaseFindings& p = findings.phase[3];
    uint8_t image[BLOCK_SIZE];
    unscrambleBlock(device.key, block, image, BLOCK_SIZE);
    for (uint8_t v : image) bootImageSum += v;
    if (k <= p.blocksExpected)
        compareBlock(p, k, image, zr48_package_bootloader + uint64_t(k - 1) * BLOCK_SIZE);
    else
        ++p.blocksDiffering;
    return goOn(3, k, faults().goOnMissing, "go-on byte");
}

PhaseResult bootloaderBlockGivenUp(uint32_t k, const ChecksumTurn& turn, bool last) {
    PhaseFindings& p = findings.phase[3];
    if (!turn.wrong && !turn.missing && !turn.damaged)
        violation(blockName(3, k) + ": correct checksum answered with EA");
    if (!turn.missing && p.checksumsRejected <= HOST_RESEND_LIMIT)
        violation(blockName(3, k) + ": EA after only " + std::to_string(p.checksumsRejected) + " rejections");
    fail(p, "host gave up");
    // The host still takes the go-on byte of a last block.
    if (variant() == 2 && last) wireSend(CONTINUATION);
    return readClosing();
}

void sendWord(uint32_t word, uint32_t leaveOut) {
    for (uint32_t i = 0; i + leaveOut < 4; ++i) wireSend(uint8_t(word >> (24 - 8 * i)));
}

}  // namespace

PhaseResult runSpiPhase() {
    PhaseFindings& p = findings.phase[1];
    p.blocksExpected = uint32_t(PACKAGE_SPI_RESOURCE_LENGTH) / BLOCK_SIZE;
    int b = hostByte();
    if (b < 0) return stop();
    if (b != SPI_PHASE) {
        violation("phase 1: expected erase command F1, got " + hexByte(b));
        return stop();
    }
    p.written = true;
    wireBusy(device.options->spiEraseMs);
    if (!echoErase(faults().spiErase, SPI_PHASE, p, "SPI erase")) return readClosing();
    for (int i = 0; i < SPI_SEGMENTS; ++i) {
        PhaseResult r = spiSegment(i);
        if (r.next != PhaseNext::CONTINUE) return r;
    }
    b = hostByte();
    if (b < 0) return stop();
    if (b != SPI_END) {
        violation("phase 1: expected SPI_END B2, got " + hexByte(b));
        return stop();
    }
    findings.spiEndSeen = true;
    if (faults().spiEndEcho) {
        faultInjected("SPI_END echoed wrongly");
        wireSend(WRONG_MARKER_ECHO);
        return rejectedMarker(p, "SPI_END");
    }
    wireSend(SPI_END);
    b = hostByte();
    if (b < 0) return stop();
    if (b != ACK) violation("phase 1: expected AA after the SPI_END echo, got " + hexByte(b));
    return readClosing();
}

PhaseResult runApplicationPhase() {
    PhaseFindings& p = findings.phase[2];
    const uint32_t length = uint32_t(PACKAGE_APP_LENGTH);
    p.blocksExpected = length / BLOCK_SIZE;
    uint8_t expected[5];
    expectedPrecheck(length, expected);
    findings.precheckReceived = true;
    findings.precheckCorrect = true;
    for (int i = 0; i < 5; ++i) {
        int b = hostByte();
        if (b < 0) return stop();
        findings.precheck[i] = uint8_t(b);
        if (b != expected[i]) findings.precheckCorrect = false;
        if (faults().precheckEcho == i) {
            faultInjected("pre-check byte " + std::to_string(i) + " echoed wrongly");
            wireSend(wrongEcho(uint8_t(b)));
        } else {
            wireSend(uint8_t(b));
        }
    }
    if (!findings.precheckCorrect) violation("phase 2: pre-check bytes do not match the application length");
    if (faults().precheckEcho >= 0) {
        // The host halts on a wrong pre-check echo; nothing more comes.
        fail(p, "pre-check echo fault");
        return stop();
    }
    // The device clears its application once the pre-check has passed.
    p.written = true;
    const BlockDialect dialect = {2, 1, failureTail, false, applicationBlockAccepted, nullptr};
    PhaseResult r = exchangeBlocks(dialect, p.blocksExpected);
    return r.next == PhaseNext::CONTINUE ? readClosing() : r;
}

PhaseResult runBootloaderPhase() {
    PhaseFindings& p = findings.phase[3];
    const uint32_t length = uint32_t(PACKAGE_BOOTLOADER_LENGTH);
    p.blocksExpected = length / BLOCK_SIZE;
    int b = hostByte();
    if (b < 0) return stop();
    if (b != BOOT_ERASE) {
        violation("phase 3: expected BOOT_ERASE D1, got " + hexByte(b));
        return stop();
    }
    p.written = true;
    wireBusy(device.options->bootEraseMs);
    if (!echoErase(faults().bootErase, BOOT_ERASE, p, "bootloader erase")) return readClosing();
    if (!hostWord(findings.bootHeaderLength) || !hostWord(findings.bootHeaderWord)) return stop();
    if (findings.bootHeaderLength != length || findings.bootHeaderWord != BOOT_HEADER_WORD)
        violation("phase 3: header " + std::to_string(findings.bootHeaderLength) + " " +
                  std::to_string(findings.bootHeaderWord) + ", expected " + std::to_string(length) + " " +
                  std::to_string(BOOT_HEADER_WORD));
    uint32_t blocks = (findings.bootHeaderLength > SEGMENT_LIMIT ? SEGMENT_LIMIT : findings.bootHeaderLength) / BLOCK_SIZE;
    const BlockDialect variant1 = {3, 1, failureTail, false, bootloaderBlockAccepted, bootloaderBlockGivenUp};
    const BlockDialect variant2 = {3, 2, nullptr, false, bootloaderBlockAccepted, bootloaderBlockGivenUp};
    bootImageSum = 0;
    PhaseResult r = exchangeBlocks(variant() == 1 ? variant1 : variant2, blocks);
    if (r.next != PhaseNext::CONTINUE) return r;
    if (variant() == 1) return readClosing();
    b = hostByte();
    if (b < 0) return stop();
    if (b != BOOT_VERIFY) {
        violation("phase 3: expected BOOT_VERIFY CC, got " + hexByte(b));
        return stop();
    }
    findings.bootVerifyRequested = true;
    uint32_t reported = bootImageSum;
    if (faults().bootSumWrong) {
        faultInjected("wrong bootloader sum");
        reported += 1;
        fail(p, "wrong bootloader sum");
    }
    uint32_t leaveOut = faults().bootSumMissing;
    if (leaveOut) {
        faultInjected(std::to_string(leaveOut) + " bootloader sum byte(s) left out");
        fail(p, "bootloader sum missing");
    }
    findings.bootSumSent = reported;
    sendWord(reported, leaveOut);
    return readClosing();
}

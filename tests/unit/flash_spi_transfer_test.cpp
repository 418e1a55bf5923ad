// Phase-1: the SPI resource image in both dialects, against a device that
// checks what arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "flash/spi_transfer.h"
#include "flash/transfer_steps.h"
#include "link/protocol_codes.h"
#include "package/firmware_package.h"
#include "unit/flash_device.h"

namespace {

using namespace flashtest;

// Runs transferSpiImage against a FlashDevice that answers each host byte through link.onHostByte,
// then compares what the device recorded with the package image, the phase's result and the
// console lines. Failures are scripted through the device's reply members; checksumReply gets the
// number of the block send, counted from 0 with resends included, and the device's own sum. The
// device hooks into the fixture's link when it is constructed and unhooks when destroyed, so it
// has to be created after the fixture is set up, and its scripting has to be in place before the
// transfer starts.
const SpiSegment& segment(int index) { return firmwarePackage.spiImage.segments[index]; }
// The package's resource segment is 0x16A900 bytes long, which gives 0x16A9 = 5801 blocks. The
// division drops a remainder, so the counts in these tests rely on a length that is a multiple of
// 256.
int32_t resourceBlocks() { return segment(SPI_RESOURCE_SEGMENT).length / 256; }

// A wrong answer to a block whose sum is `sum`, in the variant's shape.
Bytes wrongChecksum(ProtocolVariant variant, uint32_t sum) {
    // Adding one always changes the low byte, so the answer is wrong for variant 1 too, which gets
    // no other byte. A sum of 0x12FF becomes 0x1300: variant 1 gets 00, variant 2 gets 13 00, high
    // byte first. The largest sum, 256 * 255 = 0xFF00, still fits two bytes after the addition.
    uint32_t wrong = sum + 1;
    if (variant == ProtocolVariant::Variant1) return {uint8_t(wrong)};
    return {uint8_t(wrong >> 8), uint8_t(wrong)};
}

// The line expected on a variant 2 mismatch. Its numbers are upper-case hex without leading zeros,
// so a low byte of 0x05 shows as 5.
std::string tempCksLine(uint32_t received, uint32_t high, uint32_t low, uint32_t sum) {
    char line[80];
    std::snprintf(line, sizeof line, "tempCks=%X,Cks1=%X,Cks2=%X,Tran1024Cks=%X", received, high, low, sum);
    return line;
}

class SpiTransferTest : public FlashTransferTest {};

// Follows an undisturbed phase from the erase command to the last ACK, once with an empty first
// segment and once with the engineering byte in it.
TEST_F(SpiTransferTest, WholePhaseInEachVariant) {
    struct Case {
        ProtocolVariant variant;
        bool engineering;
        uint32_t eraseDelayMs;
        uint8_t continuation;
    } cases[] = {
        // A variant-1 erase may take longer than any armed limit.
        {ProtocolVariant::Variant1, false, 70000, ACK},
        // Any continuation byte lets variant 2 go on, NAK included.
        {ProtocolVariant::Variant2, true, 0, NAK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.variant));
        // gtest calls this pair once per test, not once per case. Without it the second case would
        // start with the first one's host bytes, console text and plan.
        TearDown();
        SetUp();
        progressFor(true, false);
        updatePlan.engineeringMode = c.engineering;
        FlashDevice device(FlashPhase::Spi, c.variant, link);
        device.eraseDelayMs = c.eraseDelayMs;
        device.continuationByte = c.continuation;

        EXPECT_EQ(transferSpiImage(c.variant), PHASE_OK);

        // Nine header bytes: four of length, four of address, one of mode. Engineering mode turns
        // the empty first segment into one of a single byte. The others are 0x1B = 27 bytes at
        // 0x1000, nothing at 0x2000, and the resource at 0x12000, whose mode 1 makes the device
        // expect blocks.
        Bytes segment0 = c.engineering ? Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0} : Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::vector<Bytes> headers = {
            segment0,
            {0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x10, 0x00, 0x00},
            {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00},
            {0x00, 0x16, 0xA9, 0x00, 0x00, 0x01, 0x20, 0x00, 0x01},
        };
        EXPECT_EQ(device.headers, headers);
        const SpiSegment& config = segment(SPI_CONFIG_SEGMENT);
        std::vector<Bytes> byteSegments;
        // Empty segments have a header but no data, so the device adds no entry for them. The
        // engineering byte therefore comes first when it is sent, and the configuration is
        // otherwise the only entry.
        if (c.engineering) byteSegments.push_back({0x01});
        byteSegments.push_back(Bytes(config.bytes, config.bytes + config.length));
        EXPECT_EQ(device.byteSegments, byteSegments);
        // The transfer has to leave the flag cleared, also in the case that started with it set.
        EXPECT_FALSE(updatePlan.engineeringMode);

        const SpiSegment& resource = segment(SPI_RESOURCE_SEGMENT);
        EXPECT_EQ(int32_t(device.blockSends.size()), resourceBlocks());   // each block once
        ASSERT_EQ(device.image.size(), size_t(resource.length));
        EXPECT_TRUE(std::equal(device.image.begin(), device.image.end(), resource.bytes));
        EXPECT_EQ(device.after, Bytes{ACK});   // the answer to the SPI_END echo
        EXPECT_EQ(link.fromHost.front(), SPI_PHASE);
        // Timing must be armed on return, even after the 70000 ms erase that variant 1 sits
        // through.
        EXPECT_TRUE(timingArmed);
        // Thirteen lines in steps of 6 end at 78, not 100: the progress total of a software update
        // covers more than this phase.
        EXPECT_EQ(console(), "Updated 6%\nUpdated 12%\nUpdated 18%\nUpdated 24%\nUpdated 30%\nUpdated 36%\n"
                             "Updated 42%\nUpdated 48%\nUpdated 54%\nUpdated 60%\nUpdated 66%\nUpdated 72%\n"
                             "Updated 78%\n");
    }
}

// A failed erase echo ends the phase before a segment is begun. The late case names its echo
// explicitly and delays it to 60001 ms, which adds the time-out line ErrorCode_13 ahead of
// ErrorCode_5.
TEST_F(SpiTransferTest, EraseEchoMissingOrWrong) {
    struct Case {
        ProtocolVariant variant;
        Bytes echo;
        uint32_t delayMs;
        std::vector<std::string> lines;
    } cases[] = {
        {ProtocolVariant::Variant1, {0x00}, 0, {"ErrorCode_5"}},
        {ProtocolVariant::Variant2, {0x00}, 0, {"ErrorCode_5"}},
        {ProtocolVariant::Variant2, {SPI_PHASE}, 60001, {"ErrorCode_13", "ErrorCode_5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.size() * 10 + int(c.variant));
        TearDown();
        SetUp();
        FlashDevice device(FlashPhase::Spi, c.variant, link);
        device.eraseReply = c.echo;
        device.eraseDelayMs = c.delayMs;
        EXPECT_EQ(transferSpiImage(c.variant), NAK);
        // The erase command is all the host has sent: a failed erase is not answered with a NAK.
        EXPECT_EQ(link.fromHost, Bytes{SPI_PHASE});
        EXPECT_EQ(messageLines(), c.lines);
    }
}

// Variant 2 shares one allowance of ten resends among all blocks. The table uses 2 + 3 + 5 on
// blocks 0, 5 and 40, so a single rejection of block 100 ends the phase.
TEST_F(SpiTransferTest, Variant2ResendsTenRejectionsAcrossThePhaseAndGivesUpOnTheEleventh) {
    // Blocks and how often each is rejected: ten rejections, then the eleventh.
    std::map<int, int> rejections = {{0, 2}, {5, 3}, {40, 5}, {100, 1}};
    FlashDevice device(FlashPhase::Spi, ProtocolVariant::Variant2, link);
    device.checksumReply = [&](int, uint32_t sum) -> std::optional<Bytes> {
        // The count of accepted blocks is the index of the block now being sent, and it stays put
        // during resends. Blocks not in the table get a zero entry from operator[] and so the
        // proper answer.
        int& left = rejections[device.blocksAccepted()];
        if (left == 0) return std::nullopt;
        --left;
        return wrongChecksum(ProtocolVariant::Variant2, sum);
    };

    EXPECT_EQ(transferSpiImage(ProtocolVariant::Variant2), NAK);

    EXPECT_EQ(device.blocksAccepted(), 100);
    EXPECT_EQ(std::count(device.verdicts.begin(), device.verdicts.end(), NAK), 10);
    // Nothing after the eleventh rejection: no NAK, no SPI_END.
    EXPECT_EQ(device.verdicts.size(), 100u + 10u);
    EXPECT_EQ(link.fromHost.back(), device.blockSends.back().back());
    std::vector<std::string> lines = messageLines();
    // Ten resends print two lines each, the checksums and ErrorCode_15; the eleventh rejection
    // prints only the give-up line, which makes 21.
    ASSERT_EQ(lines.size(), 21u);
    uint32_t first = device.blockSums[0];
    EXPECT_EQ(lines[0], tempCksLine(first + 1, (first + 1) >> 8, (first + 1) & 0xFF, first));
    EXPECT_EQ(lines[1], "ErrorCode_15");
    uint32_t last = device.blockSums.back();
    EXPECT_EQ(lines[20], hexLine("ErrorCode_18,%X,%x", last + 1, last));
}

TEST_F(SpiTransferTest, Variant2RejectsAChecksumThatAgreesOnlyInItsLowByte) {
    FlashDevice device(FlashPhase::Spi, ProtocolVariant::Variant2, link);
    device.checksumReply = [](int send, uint32_t sum) -> std::optional<Bytes> {
        if (send != 0) return std::nullopt;
        // Flips the lowest bit of the high byte: a sum of 0x1234 is answered with 13 34, which the
        // host reads as 0x1334, the same as sum ^ 0x100.
        return Bytes{uint8_t((sum >> 8) ^ 0x01), uint8_t(sum)};
    };
    EXPECT_EQ(transferSpiImage(ProtocolVariant::Variant2), PHASE_OK);
    ASSERT_GE(device.verdicts.size(), 2u);
    EXPECT_EQ(device.verdicts[0], NAK);
    EXPECT_EQ(device.verdicts[1], ACK);
    EXPECT_EQ(device.blockSends[0], device.blockSends[1]);
    uint32_t sum = device.blockSums[0];
    uint32_t received = sum ^ 0x100;
    EXPECT_EQ(messageLines(),
              (std::vector<std::string>{tempCksLine(received, received >> 8, received & 0xFF, sum), "ErrorCode_15"}));
}

// The first block is rejected twice and accepted on its third send, so the phase needs two sends
// more than there are blocks. Variant 1 prints ErrorCode_15 alone, without the line of checksums.
TEST_F(SpiTransferTest, Variant1AcceptsTheLowByteAndResendsARejectedBlock) {
    FlashDevice device(FlashPhase::Spi, ProtocolVariant::Variant1, link);
    device.checksumReply = [](int send, uint32_t sum) -> std::optional<Bytes> {
        if (send < 2) return wrongChecksum(ProtocolVariant::Variant1, sum);
        return std::nullopt;
    };
    EXPECT_EQ(transferSpiImage(ProtocolVariant::Variant1), PHASE_OK);
    EXPECT_EQ(device.blockSends.size(), size_t(resourceBlocks() + 2));
    EXPECT_EQ(device.blockSends[0], device.blockSends[2]);
    EXPECT_EQ(Bytes(device.verdicts.begin(), device.verdicts.begin() + 3), (Bytes{NAK, NAK, ACK}));
    EXPECT_EQ(messageLines(), (std::vector<std::string>{"ErrorCode_15", "ErrorCode_15"}));
}

TEST_F(SpiTransferTest, ChecksumThatNeverComes) {
    struct Case {
        ProtocolVariant variant;
        Bytes answer;   // the part of the checksum that does arrive
        int timeOuts;
        // The received values follow from a missing byte counting as -1 in 32 bits. Variant 2 adds
        // the high byte times 256 and the low byte: -256 - 1 is FFFFFEFF, and 0x1200 - 1 is 11FF.
        const char* lastLine;
    } cases[] = {
        // Bounded wait of our own, then the give-up line as for variant 2.
        {ProtocolVariant::Variant1, {}, 1, "ErrorCode_18,FFFFFFFF,%x"},
        // Both bytes awaited, each with its time-out line.
        {ProtocolVariant::Variant2, {}, 2, "ErrorCode_18,FFFFFEFF,%x"},
        // The received byte 0x12 joined with a missing one.
        {ProtocolVariant::Variant2, {0x12}, 1, "ErrorCode_18,11FF,%x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.variant) * 10 + int(c.answer.size()));
        TearDown();
        SetUp();
        FlashDevice device(FlashPhase::Spi, c.variant, link);
        device.checksumReply = [&](int, uint32_t) -> std::optional<Bytes> { return c.answer; };
        EXPECT_EQ(transferSpiImage(c.variant), NAK);
        ASSERT_EQ(device.blockSends.size(), 1u);
        // A missing checksum is not treated as a rejection: the block is neither refused with a
        // NAK nor sent again.
        EXPECT_TRUE(device.verdicts.empty());   // nothing sent after the block
        EXPECT_EQ(link.fromHost.back(), device.blockSends[0].back());
        uint32_t sum = device.blockSums[0];
        char last[64];
        std::snprintf(last, sizeof last, c.lastLine, sum + 1);
        std::vector<std::string> lines(size_t(c.timeOuts), "ErrorCode_13");
        lines.push_back(last);
        EXPECT_EQ(messageLines(), lines);
    }
}

TEST_F(SpiTransferTest, Variant1GivesUpOnABlockRejectedAfterEveryResend) {
    FlashDevice device(FlashPhase::Spi, ProtocolVariant::Variant1, link);
    device.checksumReply = [](int send, uint32_t sum) -> std::optional<Bytes> {
        if (send < 3) return std::nullopt;   // blocks 0 to 2 go through
        return Bytes{uint8_t(sum + 0x11)};
    };
    EXPECT_EQ(transferSpiImage(ProtocolVariant::Variant1), NAK);
    // Three good blocks, then the first send of the fourth and all its resends.
    EXPECT_EQ(device.blockSends.size(), 3u + 1u + MAX_BLOCK_RESENDS);
    EXPECT_EQ(std::count(device.verdicts.begin(), device.verdicts.end(), NAK), long(MAX_BLOCK_RESENDS));
    EXPECT_EQ(link.fromHost.back(), device.blockSends.back().back());
    std::vector<std::string> lines = messageLines();
    // Each rejection prints one line, and the last of them is the give-up line. That rejection
    // gets no NAK, so there is one line more than there are NAKs.
    ASSERT_EQ(lines.size(), MAX_BLOCK_RESENDS + 1);
    uint32_t sum = device.blockSums.back();
    // The answer is a single byte, so the sum plus 0x11 is cut to eight bits: a low byte of 0xF5
    // comes back as 0x06.
    EXPECT_EQ(lines.back(), hexLine("ErrorCode_18,%X,%x", (sum + 0x11) & 0xFF, sum));
}

TEST_F(SpiTransferTest, EchoesOfSegmentAndEnd) {
    struct Case {
        const char* name;
        bool wrongSegmentBegin;
        const char* line;
    } cases[] = {
        {"segment begin", true, "ErrorCode_6"},
        {"end", false, "ErrorCode_4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        FlashDevice device(FlashPhase::Spi, ProtocolVariant::Variant2, link);
        // The proper device, but for one echo of 0x00: the first SEGMENT_BEGIN, or the SPI_END.
        auto proper = link.onHostByte;
        // The saved handler still drives the device for the other bytes. The intercepted byte
        // never reaches it, so the device goes on waiting for a segment begin or an end.
        link.onHostByte = [&](uint8_t b) {
            uint8_t target = c.wrongSegmentBegin ? SEGMENT_BEGIN : SPI_END;
            // The byte's value is not enough, as image data may contain it too. SEGMENT_BEGIN
            // counts only before the first header, SPI_END only once the last block is accepted
            // and no data is left to come.
            bool due = c.wrongSegmentBegin ? device.headers.empty() : device.blocksAccepted() == resourceBlocks();
            if (b == target && due) {
                link.send({0x00});
                return;
            }
            proper(b);
        };
        EXPECT_EQ(transferSpiImage(ProtocolVariant::Variant2), NAK);
        // Unlike a failed erase or checksum, a wrong echo here is answered with a NAK before the
        // phase ends.
        EXPECT_EQ(link.fromHost.back(), NAK);
        std::vector<std::string> lines = messageLines();
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

}  // namespace

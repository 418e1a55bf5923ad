// Phase-3: the scrambled bootloader image in both dialects, with the
// phase-wide failure count and the final sum of variant 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "flash/block_scrambler.h"
#include "flash/bootloader_transfer.h"
#include "link/protocol_codes.h"
#include "package/firmware_package.h"
#include "unit/flash_device.h"

namespace {

using namespace flashtest;

// Sends the bootloader image to a simulated device in both protocol variants: erase and echo,
// header, scrambled blocks with checksum and verdict, and in variant 2 a go-on byte per block and
// a closing sum. Variant 1 answers a block with one checksum byte, variant 2 with two. Rejections
// are counted over the whole phase, and one too many ends it with GIVE_UP. Each test gets its
// device from deviceFor, then spoils answers through hooks, where nullopt means the proper answer.
int32_t bootloaderBlocks() { return firmwarePackage.bootloaderImage.length / 256; }

// Summed over the image before scrambling, which is the sum variant 2 must report at the end.
uint32_t storedSum() {
    const BootloaderImage& image = firmwarePackage.bootloaderImage;
    return sumOf(image.bytes, size_t(image.length));
}

// Highest byte first: 0x00123456 becomes 00 12 34 56.
Bytes wordBytes(uint32_t word) { return {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)}; }

const ProtocolVariant BOTH_VARIANTS[] = {ProtocolVariant::Variant1, ProtocolVariant::Variant2};

class BootloaderTransferTest : public FlashTransferTest {
protected:
    // Restarts the whole fixture so that one test can go through several cases. SetUp itself
    // creates no device, so every test has to call this first; the reference holds only until the
    // next call.
    FlashDevice& deviceFor(ProtocolVariant variant) {
        TearDown();
        SetUp();
        device.emplace(FlashPhase::Bootloader, variant, link);
        return *device;
    }
    void TearDown() override {
        device.reset();
        FlashTransferTest::TearDown();
    }
    std::optional<FlashDevice> device;
};

TEST_F(BootloaderTransferTest, WholeImageInEachVariant) {
    for (ProtocolVariant variant : BOTH_VARIANTS) {
        SCOPED_TRACE(int(variant));
        FlashDevice& d = deviceFor(variant);
        progressFor(false, true);
        // A variant-1 erase may take longer than any armed limit.
        if (variant == ProtocolVariant::Variant1) d.eraseDelayMs = 70000;

        EXPECT_EQ(transferBootloader(variant), PHASE_OK);

        // The first four bytes are 0x9400 = 37888, or 148 blocks of 256. The progress lines below
        // fit steps of sixteen blocks: 16 / 148 is 10.8%, shown as 11, and 144 / 148 is 97.3%,
        // shown as 97.
        EXPECT_EQ(d.headers, (std::vector<Bytes>{{0x00, 0x00, 0x94, 0x00, 0x00, 0x00, 0x21, 0x00}}));
        EXPECT_EQ(int32_t(d.blockSends.size()), bootloaderBlocks());
        const BootloaderImage& image = firmwarePackage.bootloaderImage;
        ASSERT_EQ(d.image.size(), size_t(image.length));
        EXPECT_TRUE(std::equal(d.image.begin(), d.image.end(), image.bytes));
        EXPECT_EQ(d.verifyAsked, variant == ProtocolVariant::Variant2);
        EXPECT_TRUE(d.after.empty());
        // The limits must be armed again once the variant 1 erase is over.
        EXPECT_TRUE(timingArmed);
        EXPECT_EQ(console(), "Updated 11%\nUpdated 22%\nUpdated 32%\nUpdated 43%\nUpdated 54%\nUpdated 65%\n"
                             "Updated 76%\nUpdated 86%\nUpdated 97%\n");
    }
}

TEST_F(BootloaderTransferTest, TenRejectionsAcrossThePhaseThenGiveUp) {
    for (ProtocolVariant variant : BOTH_VARIANTS) {
        SCOPED_TRACE(int(variant));
        FlashDevice& d = deviceFor(variant);
        // Blocks and how often each is rejected: ten rejections, then the eleventh.
        std::map<int, int> rejections = {{1, 2}, {20, 1}, {21, 7}, {60, 1}};
        d.checksumReply = [&](int, uint32_t sum) -> std::optional<Bytes> {
            // The number of accepted blocks is the index of the one being sent; blocks not in the
            // map start at 0 and are answered properly.
            int& left = rejections[d.blocksAccepted()];
            if (left == 0) return std::nullopt;
            --left;
            // This rejects only while the low byte of the block's sum is not 0x5A, which depends
            // on the packaged image.
            if (variant == ProtocolVariant::Variant1) return Bytes{0x5A};
            // The low byte wraps without a carry: a sum of 0x12FF is answered 12 00, and the
            // expected answer below is put together the same way.
            return Bytes{uint8_t(sum >> 8), uint8_t(sum + 1)};
        };

        EXPECT_EQ(transferBootloader(variant), NAK);

        EXPECT_EQ(d.blocksAccepted(), 60);
        EXPECT_EQ(std::count(d.verdicts.begin(), d.verdicts.end(), NAK), 10);
        EXPECT_EQ(d.verdicts.back(), GIVE_UP);
        EXPECT_EQ(link.fromHost.back(), GIVE_UP);   // no go-on read, no BOOT_VERIFY
        uint32_t sum = d.blockSums.back();
        uint32_t answer = variant == ProtocolVariant::Variant1 ? 0x5A : uint32_t((sum & 0xFF00) | ((sum + 1) & 0xFF));
        std::vector<std::string> lines(10, "ErrorCode_17");
        lines.push_back(hexLine("ErrorCode_18,%X,%x", answer, sum));
        EXPECT_EQ(messageLines(), lines);
    }
}

std::string lowerHex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

TEST_F(BootloaderTransferTest, GiveUpLineShowsTheOneByteAnswerAndTheFullSum) {
    FlashDevice& d = deviceFor(ProtocolVariant::Variant1);
    // The first block whose sum has hexadecimal letters gets 0x5A every time.
    auto hasLetters = [](uint32_t sum) { return lowerHex(sum).find_first_of("abcdef") != std::string::npos; };
    d.checksumReply = [&](int, uint32_t sum) -> std::optional<Bytes> {
        // A block whose low byte happens to be 0x5A would be accepted, so it is passed over.
        if (!hasLetters(sum) || (sum & 0xFF) == 0x5A) return std::nullopt;
        return Bytes{0x5A};
    };
    EXPECT_EQ(transferBootloader(ProtocolVariant::Variant1), NAK);
    uint32_t sum = d.blockSums.back();
    ASSERT_TRUE(hasLetters(sum));
    EXPECT_EQ(messageLines().back(), "ErrorCode_18,5A," + lowerHex(sum));
}

// After giving up on an earlier block the host reads nothing more; on the last block it still
// takes the go-on byte, yet returns NAK and never asks for the final sum.
TEST_F(BootloaderTransferTest, Variant2GivenUpLastBlockStillReadsItsGoOnByte) {
    FlashDevice& d = deviceFor(ProtocolVariant::Variant2);
    int last = bootloaderBlocks() - 1;
    d.checksumReply = [&](int, uint32_t) -> std::optional<Bytes> {
        if (d.blocksAccepted() == last) return Bytes{0x00, 0x00};
        return std::nullopt;
    };
    EXPECT_EQ(transferBootloader(ProtocolVariant::Variant2), NAK);
    EXPECT_EQ(d.verdicts.back(), GIVE_UP);
    EXPECT_TRUE(link.toHost.empty());   // the go-on byte after the give-up was read
    EXPECT_EQ(link.fromHost.back(), GIVE_UP);
    EXPECT_FALSE(d.verifyAsked);
}

// One time-out is logged per missing byte, and the phase ends without a resend or an ErrorCode_17
// line.
TEST_F(BootloaderTransferTest, MissingChecksumGivesUpAtOnce) {
    struct Case {
        ProtocolVariant variant;
        Bytes answer;
        size_t timeOuts;
    } cases[] = {
        {ProtocolVariant::Variant2, {0x12}, 1},
        {ProtocolVariant::Variant2, {}, 2},
        // The bounded wait of our own, treated the same way.
        {ProtocolVariant::Variant1, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.variant) * 10 + int(c.answer.size()));
        FlashDevice& d = deviceFor(c.variant);
        d.checksumReply = [&](int send, uint32_t) -> std::optional<Bytes> {
            if (send == 4) return c.answer;
            return std::nullopt;
        };
        EXPECT_EQ(transferBootloader(c.variant), NAK);
        EXPECT_EQ(d.blockSends.size(), 5u);
        EXPECT_EQ(d.verdicts.back(), GIVE_UP);
        uint32_t sum = d.blockSums.back();
        std::vector<std::string> lines(c.timeOuts, "ErrorCode_13");
        // A missing checksum is logged as the full sum plus one, a value that cannot match: a sum
        // of 0x7FFF gives 8000,7fff.
        lines.push_back(hexLine("ErrorCode_18,%X,%x", sum + 1, sum));
        EXPECT_EQ(messageLines(), lines);
    }
}

TEST_F(BootloaderTransferTest, Variant2FinalSumAgainstTheImageAsStored) {
    uint32_t scrambledSum = 0;
    struct Case {
        const char* name;
        // A function rather than fixed bytes, because the scrambled sum is known only after the
        // last block.
        std::function<std::optional<Bytes>()> reply;
        uint8_t result;
        std::vector<std::string> lines;
    } cases[] = {
        {"stored", [] { return wordBytes(storedSum()); }, PHASE_OK, {}},
        {"scrambled", [&] { return wordBytes(scrambledSum); }, NAK, {}},
        {"off by one", [] { return wordBytes(storedSum() + 1); }, NAK, {}},
        {"one byte missing", [] { return Bytes{0x00, 0x00, 0x00}; }, NAK, {"ErrorCode_13"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashDevice& d = deviceFor(ProtocolVariant::Variant2);
        // The sum is asked for after the last block, so it is worked out from what was sent by then.
        link.onHostByte = [&, proper = link.onHostByte](uint8_t b) {
            // Block data may contain the BOOT_VERIFY value too, so the byte counts as the request
            // only once all blocks are accepted.
            if (b == BOOT_VERIFY && d.blocksAccepted() == bootloaderBlocks()) {
                scrambledSum = 0;
                for (const Bytes& block : d.blockSends) scrambledSum += sumOf(block.data(), block.size());
                // Set before the device's handler runs, since that is what answers the request.
                d.sumReply = c.reply();
            }
            proper(b);
        };
        EXPECT_EQ(transferBootloader(ProtocolVariant::Variant2), c.result);
        EXPECT_TRUE(d.verifyAsked);
        EXPECT_EQ(link.fromHost.back(), BOOT_VERIFY);
        // A wrong sum shows only in the result; the single line in the last case comes from the
        // time-out.
        EXPECT_EQ(messageLines(), c.lines);
    }
}

// A late echo is logged as a time-out and then as a wrong echo. Either way nothing follows the
// erase command, and in variant 1 the limits stay disarmed after the failure.
TEST_F(BootloaderTransferTest, EraseEchoMissingOrWrong) {
    struct Case {
        ProtocolVariant variant;
        Bytes echo;
        uint32_t delayMs;
        std::vector<std::string> lines;
        bool timingArmedAfter;
    } cases[] = {
        {ProtocolVariant::Variant1, {0x00}, 0, {"ErrorCode_10"}, false},
        {ProtocolVariant::Variant2, {0x00}, 0, {"ErrorCode_10"}, true},
        {ProtocolVariant::Variant2, {BOOT_ERASE}, 60001, {"ErrorCode_13", "ErrorCode_10"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.size() * 10 + int(c.variant));
        FlashDevice& d = deviceFor(c.variant);
        d.eraseReply = c.echo;
        d.eraseDelayMs = c.delayMs;
        EXPECT_EQ(transferBootloader(c.variant), NAK);
        EXPECT_EQ(link.fromHost, Bytes{BOOT_ERASE});
        EXPECT_EQ(messageLines(), c.lines);
        EXPECT_EQ(timingArmed, c.timingArmedAfter);
    }
}

TEST_F(BootloaderTransferTest, Variant2MissingGoOnByteEndsThePhase) {
    FlashDevice& d = deviceFor(ProtocolVariant::Variant2);
    // A device that falls silent after its answer to the third block.
    link.onHostByte = [&, proper = link.onHostByte](uint8_t b) {
        proper(b);
        // The device's handler has just queued the go-on byte for the third ACK; taking it off the
        // end leaves the host waiting, and no fourth block goes out.
        if (d.blocksAccepted() == 3 && !link.toHost.empty()) link.toHost.pop_back();
    };
    EXPECT_EQ(transferBootloader(ProtocolVariant::Variant2), NAK);
    EXPECT_EQ(d.blockSends.size(), 3u);
    EXPECT_EQ(link.fromHost.back(), ACK);
    EXPECT_EQ(messageLines(), std::vector<std::string>{"ErrorCode_13"});
}

}  // namespace

// Phase-2: the scrambled application image, block by block, with the
// device's checksum and confirmation.
#include <gtest/gtest.h>

#include <algorithm>

#include "flash/application_transfer.h"
#include "flash/block_scrambler.h"
#include "flash/transfer_steps.h"
#include "link/protocol_codes.h"
#include "package/firmware_package.h"
#include "unit/flash_device.h"

namespace {

using namespace flashtest;

// Sends the application image to a simulated device and checks the exchange block by block: 256
// scrambled bytes, the device's checksum, the host's verdict, the device's confirmation and its
// echo. The device collects the accepted blocks and records what it was sent. Tests bend its
// answers through reply hooks, where nullopt means the proper answer and empty bytes mean silence.
int32_t applicationBlocks() { return firmwarePackage.appImage.length / 256; }

class ApplicationTransferTest : public FlashTransferTest {
protected:
    void SetUp() override {
        FlashTransferTest::SetUp();
        // Built after the base SetUp, on the link prepared there, and dropped before the base
        // TearDown.
        device.emplace(FlashPhase::Application, ProtocolVariant::Variant2, link);
    }
    void TearDown() override {
        device.reset();
        FlashTransferTest::TearDown();
    }
    std::optional<FlashDevice> device;
};

TEST_F(ApplicationTransferTest, WholeImageArrivesAsStored) {
    progressFor(true, false);
    // The meter is set as if the resource segment had already gone out and 78% had been shown, so
    // the percentages carry on from there.
    progressMeter.baseOffset = float(firmwarePackage.spiImage.segments[SPI_RESOURCE_SEGMENT].length);
    progressMeter.lastShownPercent = 78;

    EXPECT_EQ(transferApplication(), PHASE_OK);

    EXPECT_EQ(int32_t(device->blockSends.size()), applicationBlocks());
    const AppImage& app = firmwarePackage.appImage;
    ASSERT_EQ(device->image.size(), size_t(app.length));
    EXPECT_TRUE(std::equal(device->image.begin(), device->image.end(), app.bytes));
    // Scrambled on the wire: the checksums are over the bytes as sent.
    EXPECT_FALSE(std::equal(device->blockSends[0].begin(), device->blockSends[0].end(), app.bytes));
    EXPECT_EQ(device->confirmationEchoes, Bytes(size_t(applicationBlocks()), ACK));
    EXPECT_EQ(imageReadPosition, app.length);
    EXPECT_EQ(console(), "Updated 84%\nUpdated 90%\nUpdated 96%\n");
}

TEST_F(ApplicationTransferTest, RejectedBlockGoesOutAgainUnchanged) {
    device->checksumReply = [](int send, uint32_t sum) -> std::optional<Bytes> {
        // Sends are counted from 0 and include resends, so only the fourth is spoiled and its
        // repeat, send 4, gets the proper sum.
        if (send == 3) return Bytes{uint8_t(sum + 0x40)};
        return std::nullopt;
    };
    EXPECT_EQ(transferApplication(), PHASE_OK);
    ASSERT_EQ(int32_t(device->blockSends.size()), applicationBlocks() + 1);
    // The same buffer goes out again; scrambling anew would move imageReadPosition on and send the
    // next block.
    EXPECT_EQ(device->blockSends[3], device->blockSends[4]);
    EXPECT_EQ(Bytes(device->verdicts.begin() + 3, device->verdicts.begin() + 5), (Bytes{NAK, ACK}));
    EXPECT_TRUE(std::equal(device->image.begin(), device->image.end(), firmwarePackage.appImage.bytes));
    uint32_t sum = device->blockSums[3];
    // The received byte, and the block sum in full.
    EXPECT_EQ(messageLines(), std::vector<std::string>{hexLine("ErrorCode_15,%X,%X", (sum + 0x40) & 0xFF, sum)});
}

// The host echoes whatever it read, even a refusal or the 0xFF of a time-out, and then ends the
// phase without a resend.
TEST_F(ApplicationTransferTest, RefusedOrMissingConfirmation) {
    struct Case {
        Bytes confirmation;
        uint8_t echoed;
        std::vector<std::string> lines;
    } cases[] = {
        {{NAK}, NAK, {"ErrorCode_16"}},
        {{0x00}, 0x00, {"ErrorCode_16"}},
        {{}, 0xFF, {"ErrorCode_13", "ErrorCode_16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.echoed));
        // Each case needs a fresh link and device, and the hook has to be set afterwards, on the
        // new device.
        TearDown();
        SetUp();
        device->confirmationReply = [&](int block) -> std::optional<Bytes> {
            if (block == 7) return c.confirmation;
            return std::nullopt;
        };
        EXPECT_EQ(transferApplication(), NAK);
        // Block 7 is the eighth, counted from 0.
        EXPECT_EQ(device->blockSends.size(), 8u);
        EXPECT_EQ(device->confirmationEchoes.back(), c.echoed);
        EXPECT_EQ(link.fromHost.back(), c.echoed);   // nothing after the echo
        EXPECT_EQ(messageLines(), c.lines);
    }
}

TEST_F(ApplicationTransferTest, ChecksumThatNeverComesFailsThePhase) {
    device->checksumReply = [](int send, uint32_t) -> std::optional<Bytes> {
        if (send == 2) return Bytes{};
        return std::nullopt;
    };
    EXPECT_EQ(transferApplication(), NAK);
    EXPECT_EQ(device->blockSends.size(), 3u);
    // The last byte out belongs to the block itself: a missing checksum gets no verdict and no
    // resend.
    EXPECT_EQ(link.fromHost.back(), device->blockSends.back().back());
    EXPECT_EQ(messageLines(), std::vector<std::string>{"ErrorCode_13"});
}

TEST_F(ApplicationTransferTest, BlockRejectedAfterEveryResendFailsThePhase) {
    // Flipping the lowest bit makes the answer differ from any sum.
    device->checksumReply = [](int, uint32_t sum) -> std::optional<Bytes> { return Bytes{uint8_t(sum ^ 0x01)}; };
    EXPECT_EQ(transferApplication(), NAK);
    // A NAK goes out only ahead of a resend, so there is one send, and one logged rejection, more
    // than there are NAKs.
    EXPECT_EQ(device->blockSends.size(), 1 + MAX_BLOCK_RESENDS);
    // The driver's NAK answers the last rejection.
    EXPECT_EQ(device->verdicts, Bytes(MAX_BLOCK_RESENDS, NAK));
    EXPECT_EQ(link.fromHost.back(), device->blockSends.back().back());
    EXPECT_EQ(messageLines().size(), 1 + MAX_BLOCK_RESENDS);
}

TEST_F(ApplicationTransferTest, PortThatTakesNothingFailsThePhase) {
    link.writesFail = true;
    link.keys.assign(1000, ' ');
    EXPECT_EQ(transferApplication(), NAK);
    EXPECT_TRUE(link.fromHost.empty());
    std::vector<std::string> lines = messageLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "sendBuf: WriteFile error");
}

}  // namespace

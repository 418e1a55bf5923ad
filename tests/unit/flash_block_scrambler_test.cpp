// Block scrambler: keying, substitution and the walk through the images.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "dialogue/authentication.h"
#include "flash/block_scrambler.h"
#include "package/firmware_package.h"
#include "unit/dialogue_demo_keys.h"
#include "support/run_state.h"

namespace {

// The demo key file's NIBBLE_SUBSTITUTION, copied by hand.
const uint8_t DEMO_NIBBLES[16] = {0x9, 0x4, 0xF, 0x0, 0xC, 0x7, 0x2, 0xB, 0x5, 0xE, 0x1, 0x8, 0x3, 0xD, 0x6, 0xA};

uint8_t demoSubstitute(uint8_t b) { return uint8_t(DEMO_NIBBLES[b >> 4] << 4 | DEMO_NIBBLES[b & 0xF]); }

class BlockScramblerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!buildUsesDemoKeys()) GTEST_SKIP() << "expected bytes are worked out from the demo key file";
        resetRunState();
    }
    // Demo positions: BLOCK_XOR_POSITION 4, KEY_XOR_POSITION 13.
    void useKey(uint8_t at4, uint8_t at13, uint8_t keyByte) {
        std::memset(&transferKey, 0, sizeof transferKey);
        for (int i = 0; i < CHALLENGE_LENGTH; ++i) transferKey.table[i] = uint8_t(0x11 * i);
        transferKey.table[4] = at4;
        transferKey.table[13] = at13;
        transferKey.keyByte = keyByte;
    }
    uint8_t block[256] = {};
};

TEST_F(BlockScramblerTest, KeysThatCancelLeaveThePureSubstitution) {
    useKey(0x5A, 0x33, 0x69);   // 0x5A ^ 0x33 ^ 0x69 == 0
    scrambleNextBlock(IMAGE_APPLICATION, block);
    const uint8_t* image = firmwarePackage.appImage.bytes;
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(block[i], demoSubstitute(image[i]));
    }
}

TEST_F(BlockScramblerTest, EveryByteGoesOutAsTheSubstitutionOfItsKeyedValue) {
    // t1 = 0x12, t2 = 0xC0 ^ 0x0F = 0xCF, so every byte is XORed with 0xDD.
    useKey(0x12, 0xC0, 0x0F);
    scrambleNextBlock(IMAGE_BOOTLOADER, block);
    const uint8_t* image = firmwarePackage.bootloaderImage.bytes;
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(block[i], demoSubstitute(uint8_t(image[i] ^ 0xDD)));
    }
}

TEST_F(BlockScramblerTest, ConsecutiveCallsWalkThroughTheImage) {
    useKey(0x5A, 0x33, 0x69);
    imageReadPosition = 0;
    scrambleNextBlock(IMAGE_APPLICATION, block);
    EXPECT_EQ(imageReadPosition, 256);
    scrambleNextBlock(IMAGE_APPLICATION, block);
    EXPECT_EQ(imageReadPosition, 512);
    const uint8_t* image = firmwarePackage.appImage.bytes;
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(block[i], demoSubstitute(image[256 + i]));
    }
    // A caller that starts elsewhere is followed from there.
    imageReadPosition = 256 * 5;
    scrambleNextBlock(IMAGE_BOOTLOADER, block);
    scrambleNextBlock(IMAGE_BOOTLOADER, block);
    scrambleNextBlock(IMAGE_BOOTLOADER, block);
    EXPECT_EQ(imageReadPosition, 256 * 8);
    EXPECT_EQ(block[0], demoSubstitute(firmwarePackage.bootloaderImage.bytes[256 * 7]));
    EXPECT_EQ(block[255], demoSubstitute(firmwarePackage.bootloaderImage.bytes[256 * 8 - 1]));
}

TEST_F(BlockScramblerTest, TheWholeStepIsOneToOne) {
    // Over the whole application image every byte value occurs; equal inputs
    // must give equal outputs and different inputs different outputs.
    useKey(0x3C, 0xA5, 0x00);
    int mapped[256];
    for (int& m : mapped) m = -1;
    const uint8_t* image = firmwarePackage.appImage.bytes;
    for (int32_t n = 0; n < firmwarePackage.appImage.length / 256; ++n) {
        scrambleNextBlock(IMAGE_APPLICATION, block);
        for (int i = 0; i < 256; ++i) {
            uint8_t in = image[n * 256 + i];
            if (mapped[in] < 0) mapped[in] = block[i];
            ASSERT_EQ(mapped[in], block[i]) << "input " << int(in);
        }
    }
    std::set<int> outputs;
    for (int m : mapped) {
        ASSERT_GE(m, 0) << "the image lacks a byte value; the test needs all 256";
        outputs.insert(m);
    }
    EXPECT_EQ(outputs.size(), 256u);
    // Keyed with 0x3C ^ 0xA5 = 0x99, worked by hand: 0x99 -> 0x00 -> nibbles 9, 9;
    // 0x66 -> 0xFF -> A, A; 0x96 -> 0x0F -> 9, A; 0x98 -> 0x01 -> 9, 4.
    EXPECT_EQ(mapped[0x99], 0x99);
    EXPECT_EQ(mapped[0x66], 0xAA);
    EXPECT_EQ(mapped[0x96], 0x9A);
    EXPECT_EQ(mapped[0x98], 0x94);
    EXPECT_EQ(imageReadPosition, firmwarePackage.appImage.length);
}

}  // namespace

// Device check and identification over the scripted device.
#include <gtest/gtest.h>

#include <vector>

#include "dialogue/device_identification.h"
#include "link/protocol_codes.h"
#include "unit/dialogue_demo_keys.h"
#include "unit/dialogue_link_fixture.h"

namespace {

// Runs the device check and the identification against a scripted link: each test queues the
// device's bytes with send, calls the function, then compares what the host sent, what it left
// unread, and the messages. A short script stands for a silent device, whose missing bytes read as
// 0xFF. The unmasking tests need the demo masks and are skipped under other keys; the variant rule
// and the device check are tested under any keys.
TEST(ProtocolVariant, SinglePrecisionRuleAtTheBoundary) {
    // The table fits major + minor / 10 with 1.2 as the last Variant1 value: 0.12 counts as 1.2,
    // 0.13 as 1.3, and 1.10 as 2.0 rather than 1.1.
    struct Case {
        uint32_t major, minor;
        ProtocolVariant variant;
    } cases[] = {
        {1, 0, ProtocolVariant::Variant1},    {1, 1, ProtocolVariant::Variant1},
        {1, 2, ProtocolVariant::Variant1},    {0, 12, ProtocolVariant::Variant1},
        {0, 0, ProtocolVariant::Variant1},    {1, 3, ProtocolVariant::Variant2},
        {0, 13, ProtocolVariant::Variant2},   {1, 10, ProtocolVariant::Variant2},
        {2, 0, ProtocolVariant::Variant2},    {1, 4, ProtocolVariant::Variant2},
        {0xFFFFFF, 0xFF, ProtocolVariant::Variant2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(protocolVariantFor({c.major, c.minor}), c.variant);
    }
}

class DeviceCheckTest : public DialogueLinkTest {};

TEST_F(DeviceCheckTest, EchoesTheCheckBytesAndWaitsBeforeTheStatus) {
    struct Case {
        uint8_t status;
    } cases[] = {{0xEE}, {0x00}, {0xFF}, {0xAA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.status));
        fake.fromHost.clear();
        fake.toHost.clear();
        // The clock restarts for each status; otherwise the second pass would begin beyond 1000
        // and prove no wait.
        fake.now = 0;
        fake.send({0x00, 0xFF, 0x12, 0xDD});
        fake.send({c.status});
        checkDevice();
        // The explicit length keeps the 0x00 in the expected bytes, which would otherwise end the
        // string.
        EXPECT_EQ(sent(), std::string("\xAA\x00\xFF\x12\xDD", 5));
        EXPECT_GT(fake.now, 1000u);
        EXPECT_TRUE(fake.toHost.empty());
    }
    EXPECT_EQ(console(), "");
    EXPECT_EQ(log(), "");
}

TEST_F(DeviceCheckTest, DeviceFaultHaltsBeforeTheIdentification) {
    fake.send({1, 2, 3, 4, DEVICE_FAULT});
    // A whole identification reply lies ready, so the 14 bytes still queued at the end show that
    // the halt came before any of it was read.
    fake.send(std::vector<uint8_t>(14, 0x00));
    EXPECT_THROW(checkDevice(), RunHalted);
    EXPECT_EQ(console(), "ErrorCode_1\n");
    EXPECT_EQ(log(), "ErrorCode_1\n");
    EXPECT_EQ(sent(), std::string("\xAA\x01\x02\x03\x04", 5));
    EXPECT_EQ(fake.toHost.size(), 14u);
}

// Two check bytes and the status are missing, hence three time-out lines; a status read as 0xFF is
// no fault.
TEST_F(DeviceCheckTest, MissingBytesAreEchoedAsFFAndTheRunGoesOn) {
    fake.send({0x31, 0x32});
    checkDevice();
    EXPECT_EQ(sent(), std::string("\xAA\x31\x32\xFF\xFF", 5));
    EXPECT_EQ(console(), "ErrorCode_13\nErrorCode_13\nErrorCode_13\n");
}

class IdentificationTest : public DialogueLinkTest {
protected:
    void SetUp() override {
        // The base comes first because TearDown runs even for a skipped test.
        DialogueLinkTest::SetUp();
        if (!buildUsesDemoKeys()) GTEST_SKIP() << "reply bytes are masked by hand with the demo keys";
    }
};

// A reply is 4 software bytes, 6 serial bytes of which the first two are ignored, and 4 bootloader
// bytes; versions are a three-byte major and a one-byte minor. In the first case 0x59 ^ 0x5A = 3
// and 0x5B ^ 0x5A = 1 give software 3.1. The second pairs a high software version with bootloader
// 1.2 and expects Variant1, so the bootloader version alone picks the variant.
TEST_F(IdentificationTest, UnmasksTheReply) {
    struct Case {
        std::vector<uint8_t> reply;
        uint32_t serial;
        VersionNumber software, bootloader;
        ProtocolVariant variant;
    } cases[] = {
        // Software 3.1 (mask 0x5A), serial group ?? ?? 00 00 0A 0B (mask 0xC3), bootloader 1.4 (mask 0x96).
        {{0x5A, 0x5A, 0x59, 0x5B, 0x00, 0xFF, 0xC3, 0xC3, 0xC9, 0xC8, 0x96, 0x96, 0x97, 0x92},
         0x00000A0B, {3, 1}, {1, 4}, ProtocolVariant::Variant2},
        // Software 0x010203.0x04, serial 0x12345678, bootloader 1.2; first serial bytes differ.
        {{0x5B, 0x58, 0x59, 0x5E, 0x12, 0x34, 0xD1, 0xF7, 0x95, 0xBB, 0x96, 0x96, 0x97, 0x94},
         0x12345678, {0x010203, 0x04}, {1, 2}, ProtocolVariant::Variant1},
        // Erased: every byte unmasks to 0xFF.
        {{0xA5, 0xA5, 0xA5, 0xA5, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x69, 0x69, 0x69, 0x69},
         0xFFFFFFFF, {0xFFFFFF, 0xFF}, {0xFFFFFF, 0xFF}, ProtocolVariant::Variant2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        resetIdentificationState();
        fake.send(c.reply);
        identifyDevice();
        EXPECT_EQ(deviceInfo.serialNumber, c.serial);
        EXPECT_EQ(deviceInfo.softwareVersion.major, c.software.major);
        EXPECT_EQ(deviceInfo.softwareVersion.minor, c.software.minor);
        EXPECT_EQ(deviceInfo.bootloaderVersion.major, c.bootloader.major);
        EXPECT_EQ(deviceInfo.bootloaderVersion.minor, c.bootloader.minor);
        EXPECT_EQ(deviceInfo.protocolVariant, c.variant);
        EXPECT_TRUE(fake.toHost.empty());
    }
    EXPECT_TRUE(fake.fromHost.empty());
    EXPECT_EQ(console(), "");
}

TEST_F(IdentificationTest, AMissingByteReadsAsFF) {
    // Software and serial arrive; the bootloader bytes never come.
    fake.send({0x5A, 0x5A, 0x59, 0x5B, 0x00, 0x00, 0xC3, 0xC3, 0xC9, 0xC8});
    identifyDevice();
    EXPECT_EQ(deviceInfo.softwareVersion.major, 3u);
    EXPECT_EQ(deviceInfo.serialNumber, 0x00000A0Bu);
    // 0xFF ^ 0x96 = 0x69 in every byte.
    EXPECT_EQ(deviceInfo.bootloaderVersion.major, 0x696969u);
    EXPECT_EQ(deviceInfo.bootloaderVersion.minor, 0x69u);
    EXPECT_EQ(deviceInfo.protocolVariant, ProtocolVariant::Variant2);
    EXPECT_EQ(console(), "ErrorCode_13\nErrorCode_13\nErrorCode_13\nErrorCode_13\n");
}

}  // namespace

// Challenge, TransferKey, response and the application pre-check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dialogue/authentication.h"
#include "flash/block_scrambler.h"
#include "link/protocol_codes.h"
#include "package/firmware_package.h"
#include "unit/dialogue_demo_keys.h"
#include "unit/dialogue_link_fixture.h"

namespace {

// Checks how the device's 16-byte challenge becomes the transfer key and how the handshake and the
// five-byte pre-check run over a scripted link. The constants form one hand-worked chain:
// CHALLENGE gives TABLE, and TABLE gives KEY_BYTE and RESPONSE, so a change to one means reworking
// those after it. The first two tests call the derivations directly; the fixture tests script the
// device in `fake`, run the dialogue, then compare what the host sent, what stayed unread and what
// was printed. `fake` and the console text accumulate within a test, so loops clear what they
// compare exactly.
const uint8_t CHALLENGE[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

// Worked by hand from the demo keys. Place j takes challenge byte
// CHALLENGE_ORDER[j] (7 12 3 0 15 9 4 10 1 14 6 13 2 8 11 5), nibbles swapped.
const uint8_t TABLE[16] = {0xFE, 0x89, 0x76, 0x10, 0xEF, 0x23, 0x98, 0x45,
                           0x32, 0xCD, 0xDC, 0xAB, 0x54, 0x01, 0x67, 0xBA};
// table[2] ^ table[11] = 0x76 ^ 0xAB.
const uint8_t KEY_BYTE = 0xDD;
// table at 5 0 9 14 3 12 7 1 10 6, each ^ 0x3C.
const uint8_t RESPONSE[10] = {0x1F, 0xC2, 0xF1, 0x5B, 0x2C, 0x68, 0x79, 0xB5, 0xE0, 0xA4};

TEST(TransferKey, DerivedFromAFixedChallenge) {
    if (!buildUsesDemoKeys()) GTEST_SKIP() << "worked out from the demo keys";
    TransferKey key = deriveTransferKey(CHALLENGE);
    EXPECT_EQ(std::vector<uint8_t>(key.table, key.table + 16), std::vector<uint8_t>(TABLE, TABLE + 16));
    EXPECT_EQ(key.keyByte, KEY_BYTE);
    uint8_t response[RESPONSE_LENGTH];
    responseBytes(key, response);
    EXPECT_EQ(std::vector<uint8_t>(response, response + 10), std::vector<uint8_t>(RESPONSE, RESPONSE + 10));

    // Another challenge gives another key; the same one the same key.
    uint8_t other[16];
    // Challenge byte 7 goes from 0xEF to 0xEE. Its two nibbles are equal, so swapping them leaves
    // 0xEE, the value expected in place 0 below.
    std::memcpy(other, CHALLENGE, 16);
    other[7] ^= 0x01;   // lands in place 0
    TransferKey changed = deriveTransferKey(other);
    EXPECT_EQ(changed.table[0], 0xEE);
    EXPECT_EQ(deriveTransferKey(CHALLENGE).keyByte, KEY_BYTE);
}

TEST(Precheck, BytesFromTheApplicationLength) {
    if (!buildUsesDemoKeys()) GTEST_SKIP() << "worked out from the demo keys";
    // Beyond the sums shown, the second byte is the first shifted right by one (0xB8 gives 0x5C),
    // and the last is the low byte of v. The sum for the fourth byte must keep its carry: 0x5C +
    // 0xB2 + 7 = 0x115, which halves to 0x8A, while a sum cut to eight bits would give 0x0A.
    struct Case {
        uint32_t length;
        uint8_t bytes[5];
    } cases[] = {
        // v = 0x00065800 ^ 0x2B7E1516 ^ 0x00C0FFEE = 0x2BB8B2F8; (0x5C + 0xB2 + 7) >> 1 = 0x8A.
        {0x00065800, {0xB8, 0x5C, 0xB2, 0x8A, 0xF8}},
        // v = 0x2BBEEAF8; (0x5F + 0xEA + 7) >> 1 = 0xA8.
        {0, {0xBE, 0x5F, 0xEA, 0xA8, 0xF8}},
        // v = 0xD4411507: bytes 16 to 23 are 0x41; (0x20 + 0x15 + 7) >> 1 = 0x1E.
        {0xFFFFFFFF, {0x41, 0x20, 0x15, 0x1E, 0x07}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        uint8_t bytes[PRECHECK_LENGTH];
        precheckBytes(c.length, bytes);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), std::vector<uint8_t>(c.bytes, c.bytes + 5));
    }
}

class AuthenticationTest : public DialogueLinkTest {
protected:
    void SetUp() override {
        // The base set-up runs before the skip because TearDown runs for a skipped test too, and
        // it removes the fake link installed here.
        DialogueLinkTest::SetUp();
        if (!buildUsesDemoKeys()) GTEST_SKIP() << "the response is worked out from the demo keys";
    }
    // The device's side up to its go-ahead: answers to the opening bytes, the challenge, then `goAhead`.
    void scriptChallenge(uint8_t goAhead) {
        // Everything is queued before the host writes, so a script must hold exactly the bytes the
        // host will read: 3 + 16 + 1 = 20 here. One too many or too few shifts the meaning of each
        // later byte.
        fake.send({0x13, 0x00, 0xFF});
        fake.send(std::vector<uint8_t>(CHALLENGE, CHALLENGE + 16));
        fake.send({goAhead});
    }
    void scriptEchoes(const uint8_t* echoes, uint8_t verdict) {
        fake.send(std::vector<uint8_t>(echoes, echoes + 10));
        fake.send({verdict});
    }
    // The host returns the sixteen challenge bytes after its three opening bytes, 19 in all. A run
    // that gets no go-ahead sends this and nothing more.
    std::string opening() const {
        return std::string("\x55\xAA\x99", 3) + std::string(reinterpret_cast<const char*>(CHALLENGE), 16);
    }
    std::string response() const { return std::string(reinterpret_cast<const char*>(RESPONSE), 10); }
};

TEST_F(AuthenticationTest, AcceptedWhateverTheVerdictButNak) {
    for (uint8_t verdict : {uint8_t(ACK), uint8_t(0x00), uint8_t(0xFF)}) {
        SCOPED_TRACE(int(verdict));
        // sent() returns all that was written since the last clear, so without this the second
        // verdict would be compared with two handshakes.
        fake.fromHost.clear();
        resetAuthenticationState();
        scriptChallenge(ACK);
        scriptEchoes(RESPONSE, verdict);
        EXPECT_TRUE(authenticate());
        EXPECT_EQ(sent(), opening() + response());
        EXPECT_EQ(std::vector<uint8_t>(transferKey.table, transferKey.table + 16),
                  std::vector<uint8_t>(TABLE, TABLE + 16));
        EXPECT_EQ(transferKey.keyByte, KEY_BYTE);
        // An empty queue shows that the verdict was read and not merely left waiting: all 20 + 11
        // scripted bytes are gone.
        EXPECT_TRUE(fake.toHost.empty());
    }
    EXPECT_EQ(console(), "");
}

TEST_F(AuthenticationTest, TheRunKeyDrivesTheScrambler) {
    scriptChallenge(ACK);
    scriptEchoes(RESPONSE, ACK);
    ASSERT_TRUE(authenticate());
    // table[4] ^ keyByte ^ table[13] = 0xEF ^ 0xDD ^ 0x01 = 0x33; an image byte 0x33
    // keys to 0x00 (out 0x99) and 0xCC to 0xFF (out 0xAA).
    const uint8_t* image = firmwarePackage.appImage.bytes;
    // Block n is compared with the image bytes from n * 256 on, which lines up only when
    // scrambling starts at the beginning of the image.
    imageReadPosition = 0;
    uint8_t block[256];
    // Bit 1 marks a 0x33 seen and bit 2 a 0xCC; the loop stops after the block that completes 3.
    // The image must hold both values in its whole 256-byte blocks, or the final check fails.
    int checked = 0;
    for (int32_t n = 0; n < firmwarePackage.appImage.length / 256 && checked != 3; ++n) {
        scrambleNextBlock(IMAGE_APPLICATION, block);
        for (int i = 0; i < 256; ++i) {
            uint8_t in = image[n * 256 + i];
            if (in == 0x33) {
                // The demo NIBBLE_SUBSTITUTION takes nibble 0 to 9 and F to A. Both probe values
                // key to a byte with equal nibbles, so the expected output does not depend on
                // nibble order.
                EXPECT_EQ(block[i], 0x99);
                checked |= 1;
            }
            if (in == 0xCC) {
                EXPECT_EQ(block[i], 0xAA);
                checked |= 2;
            }
        }
    }
    EXPECT_EQ(checked, 3);
}

TEST_F(AuthenticationTest, NoGoAheadSendsNoResponse) {
    scriptChallenge(NAK);
    // These echoes are scripted although they must stay unread: a host that went on regardless
    // would find them, and its response would show up in sent().
    scriptEchoes(RESPONSE, ACK);
    EXPECT_FALSE(authenticate());
    EXPECT_EQ(sent(), opening());
    EXPECT_EQ(console(), "Error!!!!");
    EXPECT_EQ(log(), "");
}

TEST_F(AuthenticationTest, WrongEchoOrNakVerdictRefuses) {
    uint8_t wrong[10];
    std::memcpy(wrong, RESPONSE, 10);
    // One flipped bit in the seventh echo, 0x79 to 0x39, with the nine others right, so a single
    // mismatch has to be enough to refuse.
    wrong[6] ^= 0x40;
    struct Case {
        const uint8_t* echoes;
        uint8_t verdict;
    } cases[] = {{RESPONSE, NAK}, {wrong, ACK}, {wrong, NAK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.verdict));
        fake.fromHost.clear();
        console().clear();
        scriptChallenge(ACK);
        scriptEchoes(c.echoes, c.verdict);
        EXPECT_FALSE(authenticate());
        // All ten go out and the verdict is read, also after a wrong echo.
        EXPECT_EQ(sent(), opening() + response());
        EXPECT_TRUE(fake.toHost.empty());
        EXPECT_EQ(console(), "Legalize Error!!!!!\n");
    }
    EXPECT_EQ(log(), "");
}

TEST_F(AuthenticationTest, ALostChallengeByteEntersAsFF) {
    fake.send({0x13, 0x00, 0xFF});
    fake.send(std::vector<uint8_t>(CHALLENGE, CHALLENGE + 15));
    // The last challenge byte never comes; the go-ahead also reads as lost.
    EXPECT_FALSE(authenticate());
    EXPECT_EQ(sent(), opening().substr(0, 18) + "\xFF");
    // One ErrorCode_13 for the missing challenge byte and one for the missing go-ahead. Those
    // lines reach the log as well, while the closing "Error!!!!" goes to the console alone.
    EXPECT_EQ(console(), "ErrorCode_13\nErrorCode_13\nError!!!!");
    EXPECT_EQ(log(), "ErrorCode_13\nErrorCode_13\n");
}

class PrecheckTest : public DialogueLinkTest {
protected:
    void SetUp() override {
        DialogueLinkTest::SetUp();
        // Expected bytes come from the same function the dialogue's result is checked against, so
        // these tests run with any key file; the arithmetic itself is covered by the Precheck test
        // above.
        precheckBytes(uint32_t(firmwarePackage.appImage.length), expected);
    }
    uint8_t expected[PRECHECK_LENGTH];
};

TEST_F(PrecheckTest, FiveBytesEachEchoedNoVerdict) {
    fake.onHostByte = [this](uint8_t b) { fake.send({b}); };
    applicationPrecheck();
    EXPECT_EQ(sent(), std::string(reinterpret_cast<const char*>(expected), 5));
    // One read per echo. A sixth would mean the host waits for a verdict that the device does not
    // send at this step.
    EXPECT_EQ(fake.reads, 5u);
    EXPECT_EQ(console(), "");
}

TEST_F(PrecheckTest, AWrongEchoHalts) {
    // First and last place: even when the first echo is wrong, all five bytes go out and all five
    // echoes are read before the halt.
    for (int wrongAt : {0, 4}) {
        SCOPED_TRACE(wrongAt);
        fake.fromHost.clear();
        console().clear();
        std::vector<uint8_t> echoes(expected, expected + 5);
        echoes[wrongAt] ^= 0x01;
        fake.send(echoes);
        // The fake link turns a halt into a thrown RunHalted, which lets the test go on and
        // inspect what was sent.
        EXPECT_THROW(applicationPrecheck(), RunHalted);
        EXPECT_EQ(sent(), std::string(reinterpret_cast<const char*>(expected), 5));
        EXPECT_TRUE(fake.toHost.empty());
        EXPECT_EQ(console(), "Error3!!!!!\n");
    }
    EXPECT_EQ(log(), "");
}

}  // namespace

// zr48-sim as a peer: the test plays the host over the simulator's terminal
// and checks what the device answers and what it reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_keys.h"
#include "harness/sim_harness.h"
#include "package_layout.h"
#include "support/temp_dir.h"

extern "C" const uint8_t zr48_package_spi_config[];
extern "C" const uint8_t zr48_package_spi_resource[];
extern "C" const uint8_t zr48_package_app[];
extern "C" const uint8_t zr48_package_bootloader[];

namespace {

constexpr int REPLY_MS = 5000;
constexpr uint8_t ACK = 0xAA, NAK = 0xEE, PHASE_OK = 0xFD;

// The host's side of the keys, written here from the protocol so that the
// simulator is checked against a third reading of it.
struct HostKey {
    uint8_t table[16];
    uint8_t keyByte;
};

HostKey hostKey(const uint8_t challenge[16]) {
    HostKey k;
    for (int j = 0; j < 16; ++j) {
        uint8_t w = challenge[CHALLENGE_ORDER[j]];
        k.table[j] = uint8_t((w >> 4) | (w << 4));
    }
    k.keyByte = k.table[KEY_POSITIONS[0]] ^ k.table[KEY_POSITIONS[1]];
    return k;
}

void scramble(const HostKey& k, const uint8_t* image, uint8_t* out) {
    uint8_t key = k.table[BLOCK_XOR_POSITION] ^ k.keyByte ^ k.table[KEY_XOR_POSITION];
    for (int i = 0; i < 256; ++i) {
        uint8_t b = image[i] ^ key;
        out[i] = uint8_t((NIBBLE_SUBSTITUTION[b >> 4] << 4) | NIBBLE_SUBSTITUTION[b & 0x0F]);
    }
}

uint32_t sum(const uint8_t* block, size_t n = 256) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += block[i];
    return s;
}

std::vector<uint8_t> word(uint32_t w) {
    return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

class SimPeerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (fd >= 0) close(fd);
        finishSim(sim, 2000);
    }

    void start(std::vector<std::string> options) {
        options.insert(options.end(), {"--linger-ms", "100", "--idle-ms", "10000"});
        ASSERT_TRUE(startSim(sim, options, dir.path()));
        fd = openPeer(sim.ptyPath);
        ASSERT_GE(fd, 0);
    }

    void send(const std::vector<uint8_t>& bytes) { peerSend(fd, bytes); }

    std::vector<uint8_t> receive(size_t n) {
        std::vector<uint8_t> bytes = peerReceive(fd, n, REPLY_MS);
        EXPECT_EQ(bytes.size(), n) << "the device did not answer";
        if (bytes.size() != n) bytes.assign(n, 0);
        return bytes;
    }

    uint8_t receiveByte() { return receive(1)[0]; }

    // Probe and device check; returns the status and identification bytes.
    std::vector<uint8_t> identify() {
        send({ACK});
        EXPECT_EQ(receive(3), (std::vector<uint8_t>{0x55, 0xAA, 0x99}));
        send({ACK});
        send(receive(4));
        return receive(15);
    }

    // Sends the response (with byte `wrongByte` altered, -1 for none);
    // returns the verdict.
    uint8_t authenticate(int wrongByte = -1) {
        for (uint8_t b : {0x55, 0xAA, 0x99}) {
            send({b});
            receive(1);
        }
        for (int i = 0; i < 16; ++i) {
            challenge[i] = receiveByte();
            send({challenge[i]});
        }
        EXPECT_EQ(receiveByte(), ACK);
        key = hostKey(challenge);
        for (int i = 0; i < 10; ++i) {
            uint8_t r = key.table[RESPONSE_POSITIONS[i]] ^ RESPONSE_MASK;
            if (i == wrongByte) r ^= 0x10;
            send({r});
            EXPECT_EQ(receiveByte(), r);
        }
        return receiveByte();
    }

    // Sends one block until the device's checksum matches; counts resends.
    void sendBlock(const uint8_t* block, int checksumBytes, bool goOnByte) {
        uint32_t s = checksumBytes == 1 ? sum(block) & 0xFF : sum(block);
        for (int attempt = 0; attempt < 20; ++attempt) {
            send(std::vector<uint8_t>(block, block + 256));
            std::vector<uint8_t> c = receive(size_t(checksumBytes));
            uint32_t answer = checksumBytes == 1 ? c[0] : uint32_t(c[0]) << 8 | c[1];
            if (answer == s) {
                send({ACK});
                if (goOnByte) receive(1);
                return;
            }
            ++resends;
            send({NAK});
        }
        ADD_FAILURE() << "block rejected again and again";
    }

    void segment(uint32_t length, uint32_t address, uint8_t mode, const uint8_t* data, int variant) {
        send({0xB1});
        EXPECT_EQ(receiveByte(), 0xB1);
        send({ACK});
        send(word(length));
        send(word(address));
        send({mode});
        if (mode == 0) {
            send(std::vector<uint8_t>(data, data + length));
            return;
        }
        for (uint32_t off = 0; off < length && !HasFailure(); off += 256)
            sendBlock(data + off, variant == 1 ? 1 : 2, variant == 2);
    }

    void spiPhase(int variant) {
        send({0xF1, 0xF1});
        EXPECT_EQ(receiveByte(), 0xF1);
        segment(0, 0, 0, nullptr, variant);
        segment(PACKAGE_SPI_CONFIG_LENGTH, 0x1000, 0, zr48_package_spi_config, variant);
        segment(0, 0x2000, 0, nullptr, variant);
        segment(PACKAGE_SPI_RESOURCE_LENGTH, 0x12000, 1, zr48_package_spi_resource, variant);
        send({0xB2});
        EXPECT_EQ(receiveByte(), 0xB2);
        send({ACK, PHASE_OK});
    }

    void applicationPhase(int corruptBlock) {
        send({0xF2});
        uint32_t v = uint32_t(PACKAGE_APP_LENGTH) ^ PRECHECK_MIX_1 ^ PRECHECK_MIX_2;
        uint8_t b1 = uint8_t(v >> 16), b2 = uint8_t(b1 >> PRECHECK_SHIFT), b3 = uint8_t(v >> 8);
        uint8_t b4 = uint8_t((uint32_t(b2) + b3 + PRECHECK_ADDEND) >> PRECHECK_SHIFT), b5 = uint8_t(v);
        for (uint8_t b : {b1, b2, b3, b4, b5}) {
            send({b});
            EXPECT_EQ(receiveByte(), b);
        }
        uint8_t block[256];
        for (int k = 1; k <= PACKAGE_APP_LENGTH / 256 && !HasFailure(); ++k) {
            scramble(key, zr48_package_app + (k - 1) * 256, block);
            if (k == corruptBlock) block[100] ^= 0x01;
            uint32_t s = sum(block) & 0xFF;
            for (;;) {
                send(std::vector<uint8_t>(block, block + 256));
                if (receiveByte() == s) break;
                ++resends;
                send({NAK});
            }
            send({ACK});
            uint8_t confirmation = receiveByte();
            send({confirmation});
            ASSERT_EQ(confirmation, ACK);
        }
        send({PHASE_OK});
    }

    void bootloaderPhase(int variant) {
        send({0xF3, 0xD1});
        EXPECT_EQ(receiveByte(), 0xD1);
        send(word(PACKAGE_BOOTLOADER_LENGTH));
        send(word(0x2100));
        uint8_t block[256];
        for (int k = 1; k <= PACKAGE_BOOTLOADER_LENGTH / 256 && !HasFailure(); ++k) {
            scramble(key, zr48_package_bootloader + (k - 1) * 256, block);
            sendBlock(block, variant == 1 ? 1 : 2, variant == 2);
        }
        if (variant == 2) {
            send({0xCC});
            std::vector<uint8_t> s = receive(4);
            uint32_t deviceSum = uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3];
            EXPECT_EQ(deviceSum, sum(zr48_package_bootloader, PACKAGE_BOOTLOADER_LENGTH));
        }
        send({PHASE_OK});
    }

    // Hangs up and returns the simulator's report.
    std::string hangUp() {
        close(fd);
        fd = -1;
        EXPECT_TRUE(waitForSimEnd(sim, 5000)) << "the simulator did not end when the host closed the port";
        return finishSim(sim);
    }

    TempDir dir;
    SimProcess sim;
    int fd = -1;
    uint8_t challenge[16] = {};
    HostKey key = {};
    int resends = 0;
};

TEST_F(SimPeerTest, IdentificationCarriesTheIdentityAndTheVariantFollowsTheBootloader) {
    struct Case {
        const char* bootloader;
        uint32_t major, minor;
        int variant;
    } cases[] = {
        {"1.0", 1, 0, 1},    {"1.1", 1, 1, 1},     {"1.2", 1, 2, 1},    {"0.12", 0, 12, 1},
        {"1.3", 1, 3, 2},    {"0.13", 0, 13, 2},   {"1.10", 1, 10, 2},  {"2.0", 2, 0, 2},
        {"blank", 0xFFFFFF, 0xFF, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootloader);
        start({"--serial", "0x00000A0B", "--software", "3.10", "--bootloader", c.bootloader, "--check-bytes",
               "00,FF,12,DD", "--status", "EE"});
        std::vector<uint8_t> r = identify();
        EXPECT_EQ(r[0], 0xEE);
        uint8_t sw[4], serial[6], boot[4];
        for (int i = 0; i < 4; ++i) sw[i] = r[1 + i] ^ SOFTWARE_VERSION_MASK;
        for (int i = 0; i < 6; ++i) serial[i] = r[5 + i] ^ SERIAL_MASK;
        for (int i = 0; i < 4; ++i) boot[i] = r[11 + i] ^ BOOTLOADER_VERSION_MASK;
        EXPECT_EQ((std::vector<uint8_t>(sw, sw + 4)), (std::vector<uint8_t>{0, 0, 3, 10}));
        EXPECT_EQ((std::vector<uint8_t>(serial + 2, serial + 6)), (std::vector<uint8_t>{0, 0, 0x0A, 0x0B}));
        EXPECT_EQ(uint32_t(boot[0]) << 16 | uint32_t(boot[1]) << 8 | boot[2], c.major);
        EXPECT_EQ(boot[3], c.minor);
        send({NAK});
        std::string report = hangUp();
        EXPECT_EQ(jsonField(report, "variant"), std::to_string(c.variant));
        EXPECT_EQ(jsonField(report, "answer"), "EE");
        EXPECT_EQ(jsonField(report, "checkEchoCorrect"), "true");
        EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
        EXPECT_EQ(jsonField(report, "end"), "done");
        finishSim(sim);
        sim = SimProcess();
    }
}

TEST_F(SimPeerTest, DeviceFaultStatusSendsNoIdentification) {
    start({"--status", "DD"});
    send({ACK});
    receive(3);
    send({ACK});
    send(receive(4));
    EXPECT_EQ(receiveByte(), 0xDD);
    uint8_t extra;
    EXPECT_FALSE(peerReceive(fd, &extra, 1, 300)) << "identification sent after DEVICE_FAULT";
    std::string report = hangUp();
    EXPECT_EQ(jsonField(report, "identificationSent"), "false");
}

TEST_F(SimPeerTest, WrongCheckByteEchoIsAViolation) {
    start({"--check-bytes", "01,02,03,04"});
    send({ACK});
    receive(3);
    send({ACK});
    receive(4);
    send({0x01, 0x02, 0x03, 0x05});
    receive(15);
    send({NAK});
    std::string report = hangUp();
    EXPECT_EQ(jsonField(report, "checkEchoCorrect"), "false");
    EXPECT_NE(report.find("check byte 3 echoed as 05"), std::string::npos) << report;
}

TEST_F(SimPeerTest, AuthenticationAcceptsOnlyTheResponseToItsChallenge) {
    struct Case {
        const char* name;
        int wrongByte;
        std::vector<std::string> options;
        uint8_t verdict;
        const char* violations;
    } cases[] = {
        {"correct response", -1, {}, ACK, "0"},
        {"response byte 3 wrong", 3, {}, NAK, "1"},
        {"response byte 9 wrong", 9, {}, NAK, "1"},
        {"correct, refused by fault", -1, {"--fault", "verdict-nak"}, NAK, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--challenge", "00112233445566778899AABBCCDDEEFF"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        start(options);
        identify();
        send({ACK});
        EXPECT_EQ(authenticate(c.wrongByte), c.verdict);
        EXPECT_EQ(challenge[0], 0x00);
        EXPECT_EQ(challenge[15], 0xFF);
        std::string report = hangUp();
        EXPECT_EQ(jsonField(report, "authentication.verdict"), c.verdict == ACK ? "AA" : "EE");
        EXPECT_EQ(jsonField(report, "authentication.responseCorrect"), c.wrongByte < 0 ? "true" : "false");
        EXPECT_EQ(jsonField(report, "violationCount"), c.violations) << report;
        finishSim(sim);
        sim = SimProcess();
    }
}

TEST_F(SimPeerTest, FullUpdateArrivesIdenticalInBothVariants) {
    struct Case {
        const char* bootloader;
        int variant;
        std::vector<std::string> faults;
        int resends;
    } cases[] = {
        {"1.1", 1, {"--fault", "reject=1:3:2", "--fault", "reject=2:5", "--fault", "reject=3:148:2"}, 5},
        {"1.3", 2, {"--fault", "reject=1:5801:1", "--fault", "reject=2:1:3", "--fault", "reject=3:1:1"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("bootloader ") + c.bootloader + ", faults " + std::to_string(c.faults.size() / 2));
        std::vector<std::string> options = {"--bootloader", c.bootloader, "--software", "3.1"};
        options.insert(options.end(), c.faults.begin(), c.faults.end());
        start(options);
        resends = 0;
        identify();
        send({ACK});
        ASSERT_EQ(authenticate(), ACK);
        spiPhase(c.variant);
        applicationPhase(-1);
        bootloaderPhase(c.variant);
        ASSERT_FALSE(HasFailure());
        std::string report = hangUp();
        EXPECT_EQ(resends, c.resends);
        EXPECT_EQ(jsonField(report, "variant"), std::to_string(c.variant));
        EXPECT_EQ(jsonField(report, "spi"), "identical");
        EXPECT_EQ(jsonField(report, "app"), "identical");
        EXPECT_EQ(jsonField(report, "boot"), "identical");
        EXPECT_EQ(jsonField(report, "phaseBytes"), "[\"F1\", \"FD\", \"F2\", \"FD\", \"F3\", \"FD\"]");
        EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
        EXPECT_NE(simVerdict(sim).find("spi=identical app=identical boot=identical violations=0"), std::string::npos)
            << sim.child.output;
        finishSim(sim);
        sim = SimProcess();
    }
}

TEST_F(SimPeerTest, CorruptedApplicationBlockIsCaughtByTheImageComparison) {
    // The checksum is taken over the corrupted bytes, so only the image
    // comparison can see the damage.
    start({"--bootloader", "1.4", "--software", "3.2"});
    identify();
    send({ACK});
    ASSERT_EQ(authenticate(), ACK);
    spiPhase(2);
    applicationPhase(7);
    send({0x3F});
    ASSERT_FALSE(HasFailure());
    std::string report = hangUp();
    EXPECT_EQ(resends, 0);
    EXPECT_EQ(jsonField(report, "app"), "different");
    EXPECT_EQ(jsonField(report, "phase2.blocksDiffering"), "1");
    EXPECT_EQ(jsonField(report, "phase2.firstDifferingBlock"), "7");
    EXPECT_EQ(jsonField(report, "spi"), "identical");
    EXPECT_EQ(jsonField(report, "boot"), "absent");
    EXPECT_NE(report.find("phase 2 closed with FD, image different"), std::string::npos) << report;
    EXPECT_NE(simVerdict(sim).find("app=different"), std::string::npos) << sim.child.output;
}

TEST_F(SimPeerTest, LineFaultsEndTheDeviceAsAsked) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        size_t replyBytes;  // of the probe reply
        const char* end;
    } cases[] = {
        {"cable pulled at the probe", {"--fault", "close-after=1"}, 0, "cable-pulled"},
        {"silent from the probe", {"--fault", "silent-after=1"}, 0, "silent"},
        {"bad probe reply", {"--fault", "bad-probe"}, 3, "signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.options);
        send({ACK});
        std::vector<uint8_t> reply = peerReceive(fd, 3, 500);
        EXPECT_EQ(reply.size(), c.replyBytes);
        if (c.replyBytes) {
            EXPECT_EQ(reply, (std::vector<uint8_t>{0x55, 0xAA, 0x98}));
        }
        std::string report = finishSim(sim);
        EXPECT_EQ(jsonField(report, "end"), c.end) << report;
        close(fd);
        fd = -1;
        sim = SimProcess();
    }
}

}  // namespace

// zr48-sim as a peer: the test plays the host over the simulator's terminal
// and checks what the device answers and what it reports.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_keys.h"
#include "harness/sim_harness.h"
#include "package_layout.h"
#include "support/temp_dir.h"

// Declared without a bound, so sizeof can't be used on them; the PACKAGE_ lengths go with them.
extern "C" const uint8_t zr48_package_spi_config[];
extern "C" const uint8_t zr48_package_spi_resource[];
extern "C" const uint8_t zr48_package_app[];
extern "C" const uint8_t zr48_package_bootloader[];


namespace sim_peer {

inline constexpr int REPLY_MS = 5000;
inline constexpr uint8_t ACK = 0xAA, NAK = 0xEE, PHASE_OK = 0xFD;

// The host's side of the keys, written here from the protocol so that the
// simulator is checked against a third reading of it.
struct HostKey {
    uint8_t table[16];
    uint8_t keyByte;
};

// Reorders the challenge and swaps the halves of each byte, 0x3C becoming 0xC3. authenticate takes
// its response from this table and scramble its key, so both depend on the challenge having been
// read correctly.
inline HostKey hostKey(const uint8_t challenge[16]) {
    HostKey k;
    for (int j = 0; j < 16; ++j) {
        uint8_t w = challenge[CHALLENGE_ORDER[j]];
        k.table[j] = uint8_t((w >> 4) | (w << 4));
    }
    k.keyByte = k.table[KEY_POSITIONS[0]] ^ k.table[KEY_POSITIONS[1]];
    return k;
}

// One key byte, the same for the whole block, is XORed in; then each half of the result goes
// through the substitution table on its own. Reads and writes exactly 256 bytes.
inline void scramble(const HostKey& k, const uint8_t* image, uint8_t* out) {
    uint8_t key = k.table[BLOCK_XOR_POSITION] ^ k.keyByte ^ k.table[KEY_XOR_POSITION];
    for (int i = 0; i < 256; ++i) {
        uint8_t b = image[i] ^ key;
        out[i] = uint8_t((NIBBLE_SUBSTITUTION[b >> 4] << 4) | NIBBLE_SUBSTITUTION[b & 0x0F]);
    }
}

// A full block sums to at most 256 * 255 = 65280, which fits a two-byte checksum without loss.
inline uint32_t sum(const uint8_t* block, size_t n = 256) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += block[i];
    return s;
}

inline std::vector<uint8_t> word(uint32_t w) {
    return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

// Plays the host in the order the steps depend on: start opens the line, identify and authenticate
// follow, and authenticate leaves the key that applicationPhase and bootloaderPhase scramble with.
// hangUp closes the session and returns the report; TearDown ends what a test left open.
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
        // Zeros stand in for a missing answer, so that callers may index the bytes; the failure is
        // already recorded.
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
            // The echo check below expects the altered byte, and the device's verdict is left to
            // the caller to judge.
            if (i == wrongByte) r ^= 0x10;
            send({r});
            EXPECT_EQ(receiveByte(), r);
        }
        return receiveByte();
    }

    // Sends one block until the device's checksum matches; counts resends.
    void sendBlock(const uint8_t* block, int checksumBytes, bool goOnByte) {
        // The device answers with the low byte of the sum or with 16 bits, high byte first: a sum
        // of 0x1234 is matched by 34 or by 12 34. After a mismatch the block goes again, 20
        // attempts at most, so a device that keeps disagreeing fails the test instead of hanging
        // it.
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

    // Announces the segment, then sends its data: in mode 0 as one run without checksums,
    // otherwise block by block, where length has to be a multiple of 256 because sendBlock reads
    // whole blocks. Variant 1 has one checksum byte, the others two; variant 2 also reads a byte
    // after each accepted block. data may be null when length is 0.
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

    // The whole application and its closing byte; with `blocks`, only that
    // many blocks and nothing after them.
    void applicationPhase(int corruptBlock, int blocks = PACKAGE_APP_LENGTH / 256) {
        send({0xF2});
        // The length, mixed with two constants, travels in b1, b3 and b5, high byte first; b2 is
        // derived from b1, and b4 from b2 and b3.
        uint32_t v = uint32_t(PACKAGE_APP_LENGTH) ^ PRECHECK_MIX_1 ^ PRECHECK_MIX_2;
        uint8_t b1 = uint8_t(v >> 16), b2 = uint8_t(b1 >> PRECHECK_SHIFT), b3 = uint8_t(v >> 8);
        uint8_t b4 = uint8_t((uint32_t(b2) + b3 + PRECHECK_ADDEND) >> PRECHECK_SHIFT), b5 = uint8_t(v);
        for (uint8_t b : {b1, b2, b3, b4, b5}) {
            send({b});
            EXPECT_EQ(receiveByte(), b);
        }
        uint8_t block[256];
        for (int k = 1; k <= blocks && !HasFailure(); ++k) {
            scramble(key, zr48_package_app + (k - 1) * 256, block);
            // Blocks count from 1, so 0 corrupts none. The sum is taken after the change and
            // matches what is sent, so the checksum exchange alone doesn't show the damage.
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
        if (blocks == PACKAGE_APP_LENGTH / 256) send({PHASE_OK});
    }

    void bootloaderPhase(int variant, uint8_t closing = PHASE_OK) {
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
            // Compared with the sum of the plain image, not of the scrambled blocks, so the device
            // has to add up what it descrambled.
            EXPECT_EQ(deviceSum, sum(zr48_package_bootloader, PACKAGE_BOOTLOADER_LENGTH));
        }
        send({closing});
    }

    // Hangs up and returns the simulator's report.
    std::string hangUp() {
        // The close is itself the signal: the simulator is expected to end without SIGTERM. The -1
        // keeps TearDown from closing the descriptor again.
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
    // Adds up over all phases of a test; nothing here sets it back.
    int resends = 0;
};

}  // namespace sim_peer

using sim_peer::SimPeerTest;

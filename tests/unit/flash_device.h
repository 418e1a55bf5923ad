// The device side of the three flash phases, for the transfer tests: answers
// every byte the host writes as a ZR48 does, with checksums and sums worked
// out here from the bytes that actually arrived, and records what it got.
// Answers can be overridden per block send to script rejections and silence.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/output.h"
#include "device_keys.h"
#include "dialogue/authentication.h"
#include "dialogue/confirmation.h"
#include "dialogue/device_identification.h"
#include "flash/progress.h"
#include "link/protocol_codes.h"
#include "link/transport.h"
#include "support/fake_link.h"
#include "support/run_state.h"

namespace flashtest {

using Bytes = std::vector<uint8_t>;

inline uint32_t bigEndian(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline uint32_t sumOf(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

// The device's undoing of the block scrambling, from the run's key.
inline uint8_t unscrambled(uint8_t sent) {
    uint8_t inverse[16] = {};
    for (uint8_t n = 0; n < 16; ++n) inverse[NIBBLE_SUBSTITUTION[n]] = n;
    uint8_t key = uint8_t(transferKey.table[BLOCK_XOR_POSITION] ^ transferKey.keyByte ^
                          transferKey.table[KEY_XOR_POSITION]);
    return uint8_t((inverse[sent >> 4] << 4 | inverse[sent & 0x0F]) ^ key);
}

enum class FlashPhase { Spi, Application, Bootloader };

struct FlashDevice {
    FlashPhase phase;
    ProtocolVariant variant;
    FakeLink& link;

    // Scripting. Each returns the bytes to answer with; nullopt for the proper answer.
    Bytes eraseReply;                 // empty: the proper echo
    uint32_t eraseDelayMs = 0;
    std::function<std::optional<Bytes>(int send, uint32_t sum)> checksumReply;
    std::function<std::optional<Bytes>(int block)> confirmationReply;   // application
    uint8_t continuationByte = ACK;                                      // variant 2
    std::optional<Bytes> sumReply;                                      // bootloader variant 2

    // What arrived.
    std::vector<Bytes> headers;        // SPI: length, address, mode; bootloader: length, second word
    std::vector<Bytes> byteSegments;   // SPI segments sent byte by byte
    std::vector<Bytes> blockSends;     // every block as it arrived, resends included
    std::vector<uint32_t> blockSums;   // the device's sum of each block send
    Bytes verdicts;                    // the host's ACK / NAK / GIVE_UP after each checksum
    Bytes confirmationEchoes;          // application
    Bytes image;                       // accepted blocks, unscrambled where scrambled
    Bytes after;                       // bytes that came after the phase's last expected one
    bool verifyAsked = false;

    FlashDevice(FlashPhase p, ProtocolVariant v, FakeLink& l) : phase(p), variant(v), link(l) {
        // The application phase has no erase: its first bytes are the first block.
        if (phase == FlashPhase::Application) state = State::Block;
        link.onHostByte = [this](uint8_t b) { take(b); };
    }
    ~FlashDevice() { link.onHostByte = nullptr; }

    int blocksAccepted() const { return int(image.size() / BLOCK_SIZE); }

private:
    enum class State { Erase, SegmentBegin, SegmentAck, Header, ByteData, Block, Verdict, ConfirmEcho, Verify, FinalAck, Done };
    State state = State::Erase;
    Bytes pending;
    uint32_t segmentLength = 0;
    uint32_t segmentBlocksLeft = 0;
    int blocksLeft = -1;   // application and bootloader, from the header or the package
    uint8_t confirmation = 0;

    bool v2() const { return variant == ProtocolVariant::Variant2; }

    void reply(const Bytes& bytes, uint32_t delayMs = 0) { link.send(bytes, delayMs); }

    void take(uint8_t b) {
        switch (state) {
        case State::Erase: return erase(b);
        case State::SegmentBegin: return segmentBegin(b);
        case State::SegmentAck: state = b == ACK ? State::Header : State::Done; return;
        case State::Header: return header(b);
        case State::ByteData: return byteData(b);
        case State::Block: return block(b);
        case State::Verdict: return verdict(b);
        case State::ConfirmEcho: return confirmEcho(b);
        case State::Verify: return verify(b);
        case State::FinalAck: state = State::Done; after.push_back(b); return;
        case State::Done: after.push_back(b); return;
        }
    }

    void erase(uint8_t b) {
        uint8_t command = phase == FlashPhase::Spi ? SPI_PHASE : BOOT_ERASE;
        if (b != command) {
            after.push_back(b);
            state = State::Done;
            return;
        }
        reply(eraseReply.empty() ? Bytes{command} : eraseReply, eraseDelayMs);
        pending.clear();
        state = phase == FlashPhase::Spi ? State::SegmentBegin : State::Header;
    }

    void segmentBegin(uint8_t b) {
        if (b == SEGMENT_BEGIN) {
            reply({SEGMENT_BEGIN});
            state = State::SegmentAck;
        } else if (b == SPI_END) {
            reply({SPI_END});
            state = State::FinalAck;
        } else {
            after.push_back(b);
            state = State::Done;
        }
    }

    void header(uint8_t b) {
        pending.push_back(b);
        size_t size = phase == FlashPhase::Spi ? 9 : 8;
        if (pending.size() < size) return;
        headers.push_back(pending);
        segmentLength = bigEndian(pending.data());
        pending.clear();
        if (phase == FlashPhase::Bootloader) {
            blocksLeft = int(segmentLength / BLOCK_SIZE);
            state = State::Block;
            return;
        }
        bool blocks = headers.back()[8] == 1;
        if (segmentLength == 0) {
            state = State::SegmentBegin;
        } else if (blocks) {
            segmentBlocksLeft = segmentLength / BLOCK_SIZE;
            state = State::Block;
        } else {
            byteSegments.emplace_back();
            state = State::ByteData;
        }
    }

    void byteData(uint8_t b) {
        byteSegments.back().push_back(b);
        if (byteSegments.back().size() == segmentLength) state = State::SegmentBegin;
    }

    void block(uint8_t b) {
        pending.push_back(b);
        if (pending.size() < BLOCK_SIZE) return;
        blockSends.push_back(pending);
        pending.clear();
        uint32_t sum = sumOf(blockSends.back().data(), BLOCK_SIZE);
        blockSums.push_back(sum);
        int send = int(blockSends.size()) - 1;
        std::optional<Bytes> scripted = checksumReply ? checksumReply(send, sum) : std::nullopt;
        bool twoBytes = phase != FlashPhase::Application && v2();
        Bytes proper = twoBytes ? Bytes{uint8_t(sum >> 8), uint8_t(sum)} : Bytes{uint8_t(sum)};
        reply(scripted ? *scripted : proper);
        state = State::Verdict;
    }

    void accept() {
        const Bytes& sent = blockSends.back();
        for (uint8_t b : sent) image.push_back(phase == FlashPhase::Spi ? b : unscrambled(b));
    }

    void verdict(uint8_t b) {
        verdicts.push_back(b);
        if (b == NAK) {
            state = State::Block;
            return;
        }
        if (b != ACK) {   // GIVE_UP, or anything unexpected
            if (v2() && phase == FlashPhase::Bootloader) reply({continuationByte});
            state = State::Done;
            return;
        }
        switch (phase) {
        case FlashPhase::Spi:
            accept();
            if (v2()) reply({continuationByte});
            state = --segmentBlocksLeft == 0 ? State::SegmentBegin : State::Block;
            return;
        case FlashPhase::Application: {
            int blockIndex = blocksAccepted();
            std::optional<Bytes> scripted = confirmationReply ? confirmationReply(blockIndex) : std::nullopt;
            Bytes answer = scripted ? *scripted : Bytes{ACK};
            confirmation = answer.empty() ? 0xFF : answer[0];
            reply(answer);
            state = State::ConfirmEcho;
            return;
        }
        case FlashPhase::Bootloader:
            accept();
            if (v2()) reply({continuationByte});
            if (--blocksLeft > 0) state = State::Block;
            else state = v2() ? State::Verify : State::Done;
            return;
        }
    }

    void confirmEcho(uint8_t b) {
        confirmationEchoes.push_back(b);
        if (confirmation != ACK) {
            state = State::Done;
            return;
        }
        accept();
        state = State::Block;
    }

    void verify(uint8_t b) {
        if (b != BOOT_VERIFY) {
            after.push_back(b);
            state = State::Done;
            return;
        }
        verifyAsked = true;
        uint32_t sum = sumOf(image.data(), image.size());
        reply(sumReply ? *sumReply : Bytes{uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)});
        state = State::Done;
    }
};

inline std::string& console() {
    static std::string text;
    return text;
}
inline void captureConsole(const char* text, size_t length) { console().append(text, length); }

// The console lines that are not progress lines.
inline std::vector<std::string> messageLines() {
    std::vector<std::string> lines;
    size_t start = 0;
    const std::string& text = console();
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind("Updated ", 0) != 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A run that has passed the authentication, with the progress meter as the
// driver leaves it, talking to a fake device.
class FlashTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetRunState();
        link = FakeLink();
        installFakeLink(link);
        console().clear();
        setConsoleSink(captureConsole);
        timingArmed = true;
        for (int i = 0; i < CHALLENGE_LENGTH; ++i) transferKey.table[i] = uint8_t(0x3C + 29 * i);
        transferKey.keyByte = 0x5E;
        updatePlan.updateSoftware = true;
        updatePlan.updateBootloader = true;
        progressMeter.step = PROGRESS_STEP;
    }
    void TearDown() override {
        removeFakeLink();
        resetRunState();
    }
    // The progress total of an update of `software` and/or `bootloader`.
    void progressFor(bool software, bool bootloader) {
        updatePlan.updateSoftware = software;
        updatePlan.updateBootloader = bootloader;
        computeProgressTotal();
    }
    FakeLink link;
};

inline std::string hexLine(const char* format, uint32_t a, uint32_t b) {
    char line[64];
    std::snprintf(line, sizeof line, format, a, b);
    return line;
}

}  // namespace flashtest

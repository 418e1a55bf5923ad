/*
 * Turns a transcript with one timestamped byte per line into timing figures in a single pass. The
 * direction of the previous byte, or a busy note in between, decides whether a byte begins a turn
 * of the host or of the device. A long host run opens a block, and the next host turns are charged
 * to it. Replies are timed from the last host byte before them.
 */
#include "transcript_figures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>

namespace {

// A host run of at least this many bytes in a row is a data block.
constexpr uint32_t BLOCK_BYTES = 256;
// After a block the host answers the checksum, then the go-on or the
// confirmation: two host turns belong to each block.
constexpr int TURNS_PER_BLOCK = 2;
constexpr size_t LONGEST_GAPS_KEPT = 8;

// BUSY takes the place of the byte before it: a device byte after a busy note begins a reply, but
// a host byte after one is not counted as a host turn.
enum class Last { NONE, HOST, DEVICE, BUSY };

}  // namespace

// Nearest rank: with 10 values q 0.5 gives 4.5 + 0.5 = 5, the sixth value, and q 0.99 gives 9.41,
// cut to index 9, the last.
double quantile(std::vector<double>& values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = size_t(q * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

TranscriptFigures readTranscript(const std::string& path, double byteMicros) {
    TranscriptFigures f;
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) return f;
    f.read = true;
    char line[512];
    Last last = Last::NONE;
    long long lastMicros = 0;
    long long lastDeviceMicros = 0;
    long long lastHostMicros = 0;
    uint32_t replyBytes = 0;
    double replyMicros = 0;
    // Must run before lastHostMicros moves on. Host byte at 1000, last of 10 device bytes at 5000,
    // 100 microseconds a byte: 4000 - 1000 leaves 3000.
    auto endReply = [&]() {
        if (replyBytes == 0) return;
        double extra = double(lastDeviceMicros - lastHostMicros) - replyBytes * byteMicros;
        if (extra > 0) replyMicros += extra;
        replyBytes = 0;
    };
    uint32_t hostRun = 0;
    int blockTurnsLeft = 0;
    bool blockDisturbed = false;
    // The longest silences only, smallest on top: a transcript has millions.
    std::priority_queue<double, std::vector<double>, std::greater<double>> gaps;
    while (std::fgets(line, sizeof line, in)) {
        if (line[0] == '#') continue;
        char* rest = nullptr;
        long long micros = std::strtoll(line, &rest, 10);
        if (rest == line) continue;
        while (*rest == ' ') ++rest;
        if (*rest == '#') {
            unsigned ms = 0;
            if (std::sscanf(rest, "# busy %u ms", &ms) == 1) {
                f.deviceBusySeconds += ms / 1000.0;
                last = Last::BUSY;
            }
            continue;
        }
        bool fromHost = std::strncmp(rest, "H>D", 3) == 0;
        if (!fromHost && std::strncmp(rest, "D>H", 3) != 0) continue;
        if (last != Last::NONE) {
            gaps.push(double(micros - lastMicros));
            if (gaps.size() > LONGEST_GAPS_KEPT) gaps.pop();
        }
        if (fromHost) {
            ++f.bytesFromHost;
            endReply();
            lastHostMicros = micros;
            if (last == Last::DEVICE) {
                ++f.hostTurns;
                if (blockTurnsLeft > 0) {
                    double turn = double(micros - lastDeviceMicros);
                    f.blockTurnMicros.push_back(turn);
                    // back() exists here, because blockTurnsLeft is above 0 only after a block has
                    // pushed its entry.
                    f.blockHostMicros.back() += turn - byteMicros;
                    if (turn >= DISTURBED_TURN_MICROS) blockDisturbed = true;
                    --blockTurnsLeft;
                }
                hostRun = 0;
            }
            // Equality, so that a longer run opens one block only. The flag still speaks of the
            // previous block and is settled before it is cleared.
            if (++hostRun == BLOCK_BYTES) {
                if (blockDisturbed) ++f.disturbedBlocks;
                blockDisturbed = false;
                blockTurnsLeft = TURNS_PER_BLOCK;
                f.blockHostMicros.push_back(0);
            }
            last = Last::HOST;
        } else {
            ++f.bytesToHost;
            if (last == Last::HOST || last == Last::BUSY) ++f.deviceTurns;
            // Bytes before the host's first (the probe replies of a search
            // that began earlier) have no host byte to count from.
            if (f.bytesFromHost > 0) ++replyBytes;
            lastDeviceMicros = micros;
            last = Last::DEVICE;
        }
        lastMicros = micros;
    }
    endReply();
    // The last block has no successor to settle its flag.
    if (blockDisturbed) ++f.disturbedBlocks;
    f.deviceReplySeconds = replyMicros / 1e6;
    std::fclose(in);
    // The heap gives up its smallest first, so inserting at the front leaves the longest silence
    // first.
    for (; !gaps.empty(); gaps.pop()) f.longestGapsMicros.insert(f.longestGapsMicros.begin(), gaps.top());
    return f;
}

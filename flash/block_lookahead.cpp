#include "flash/block_lookahead.h"

#include "flash/block_scrambler.h"
#include "flash/transfer_steps.h"
#include "link/protocol_codes.h"

namespace {

struct Lookahead {
    const uint8_t* plain;   // the stored bytes, or nullptr for a scrambled image
    uint8_t image;
    int32_t length;
    uint8_t buffers[2][BLOCK_SIZE];   // scrambled blocks: the current one and the next
    ReadyBlock current;
    ReadyBlock next;
    bool nextReady;
};

Lookahead ahead = {};

bool hasBlockAfter(const ReadyBlock& block) { return block.end + int32_t(BLOCK_SIZE) <= ahead.length; }

// The block after `before`, into the buffer `before` does not use. The
// scrambler walks the image in step: it stands at before.end.
ReadyBlock makeReady(const ReadyBlock& before) {
    const int32_t start = before.end;
    const uint8_t* bytes;
    if (ahead.plain) {
        bytes = ahead.plain + start;
    } else {
        uint8_t* buffer = ahead.buffers[before.bytes == ahead.buffers[0] ? 1 : 0];
        scrambleNextBlock(ahead.image, buffer);
        bytes = buffer;
    }
    return {bytes, blockSum(bytes), start + int32_t(BLOCK_SIZE)};
}

void start(const uint8_t* plain, uint8_t image, int32_t length) {
    ahead.plain = plain;
    ahead.image = image;
    ahead.length = length;
    ahead.nextReady = false;
    // The first block follows an empty one that used the second buffer.
    const ReadyBlock empty = {ahead.buffers[1], 0, 0};
    ahead.current = hasBlockAfter(empty) ? makeReady(empty) : empty;
}

}  // namespace

void startScrambledBlocks(uint8_t image, int32_t length) {
    imageReadPosition = 0;
    start(nullptr, image, length);
}

void startPlainBlocks(const uint8_t* bytes, int32_t length) { start(bytes, 0, length); }

const ReadyBlock& currentBlock() { return ahead.current; }

void prepareNextBlock() {
    if (ahead.nextReady || !hasBlockAfter(ahead.current)) return;
    ahead.next = makeReady(ahead.current);
    ahead.nextReady = true;
}

bool advanceBlock() {
    if (!hasBlockAfter(ahead.current)) return false;
    prepareNextBlock();
    ahead.current = ahead.next;
    ahead.nextReady = false;
    return true;
}

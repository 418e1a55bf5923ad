// The blocks of one image in turn, the next one made ready while the current
// one is on the line: when the device's answer comes, the next block's bytes
// and sum are waiting and go out at once.
#pragma once
#include <cstdint>

// A block as it goes on the wire, with the arithmetic sum of its bytes.
struct ReadyBlock {
    const uint8_t* bytes;
    uint32_t sum;
    int32_t end;   // offset in the image just past the block
};

// The application or bootloader image (an ImageSelector), scrambled block by
// block from its start; its first block is made ready at once.
void startScrambledBlocks(uint8_t image, int32_t length);
// Bytes that go out as they are stored (an SPI segment), `length` a multiple
// of the block size; its first block is made ready at once.
void startPlainBlocks(const uint8_t* bytes, int32_t length);

// The block due now: sent again as it is after a rejection.
const ReadyBlock& currentBlock();
// Makes the block after the current one ready, once; nothing past the end.
// Called right after the current block is written, while its bytes are on
// the line and the device has yet to answer.
void prepareNextBlock();
// The next block becomes the current one (made ready now if it is not yet).
// False past the last block.
bool advanceBlock();

// The machine's own cost of a block's turns over a pseudo-terminal, without
// the updater: a minimal host on the far end that answers a block's checksum
// and go-on byte as the protocol does (a poll, a read, a write), in the shape
// and pacing of a case. What a block of the updater costs beyond this is the
// updater's. The quiet of a block on the line matters: both ends sleep through
// it, and waking from it is most of a paced turn's cost on a virtual machine.
#pragma once
#include <cstdint>
#include <vector>

struct ReferenceShape {
    double quietMicros = 0;     // the block on the line
    double byteMicros = 0;      // one byte on the line, 0 unpaced
    int checksumBytes = 2;
    bool goOnTurn = true;       // variant 2: the device's go-on byte is answered by the next block
    int deviceNice = 0;         // as the simulator's
};

struct PtyReference {
    bool measured = false;
    std::vector<double> blockMicros;  // the host's turns of each block, summed
    uint64_t disturbedBlocks = 0;     // blocks with a turn of 2 ms or more
    int64_t startNs = 0, endNs = 0;
};

PtyReference measurePtyBlocks(const ReferenceShape& shape, int blocks);

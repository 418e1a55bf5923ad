// The machine's own cost of one turn over a pseudo-terminal, without the
// updater: a minimal host that answers as soon as a two-byte reply has come,
// the bytes one line-byte apart as the simulator paces a checksum, after a
// pause as long as a block on the line. The pause matters: both ends sleep
// through it, and waking from it is most of a paced turn's cost on a virtual
// machine. What a turn of the updater costs beyond this is the updater's.
#pragma once

struct PtyReference {
    bool measured = false;
    double medianMicros = 0;
    double p99Micros = 0;
    double meanMicros = 0;
};

PtyReference measurePtyTurn(int turns, double byteMicros, double pauseMicros);

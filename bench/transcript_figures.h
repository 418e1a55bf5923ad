// What a zr48-sim transcript says about a run: the bytes each way, the
// device's own reply times, and the host's turnaround after each block.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TranscriptFigures {
    bool read = false;
    uint64_t bytesFromHost = 0;
    uint64_t bytesToHost = 0;
    uint64_t deviceTurns = 0;         // replies that began after a host byte
    uint64_t hostTurns = 0;           // host bytes that followed a device byte
    double deviceBusySeconds = 0;     // erases and other device work, as noted
    // The device's own time for its replies beyond their bytes on the wire:
    // from the host's last byte to the device's last byte of each reply,
    // less the reply's bytes. Holds the reply latency, the erases and the
    // simulator's own wake-ups, none of which the host can shorten.
    double deviceReplySeconds = 0;
    // Microseconds from the device's last byte of a block's checksum or
    // go-on/confirmation to the host's next byte.
    std::vector<double> blockTurnMicros;
    // The same turns summed per block (one turn a block in variant 1, two
    // in variant 2), less the answer bytes' own time on the line, and how many blocks had a turn of DISTURBED_TURN_MICROS
    // or more: such a turn is a stall of the machine, not a cost of the host.
    std::vector<double> blockHostMicros;
    uint64_t disturbedBlocks = 0;
    std::vector<double> longestGapsMicros;  // the few longest silences, for finding stalls
};

inline constexpr double DISTURBED_TURN_MICROS = 2000;

// byteMicros: one byte on the emulated line, 0 when unpaced.
TranscriptFigures readTranscript(const std::string& path, double byteMicros);

// Quantile q (0..1) of values, 0 when empty; values are sorted in place.
double quantile(std::vector<double>& values, double q);

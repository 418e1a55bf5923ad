// One percentage across all phases of an update.
#pragma once
#include <cstdint>

struct ProgressMeter {
    float totalBytes;
    float baseOffset;
    float lastShownPercent;
    float step;
};

enum class ProgressForm { Integer, Fractional };

inline constexpr float PROGRESS_STEP = 5.0f;

extern ProgressMeter progressMeter;

void computeProgressTotal();
// At a checkpoint of a transfer: prints `format` when the percentage has
// risen by more than `step` since the last line.
void progressCheckpoint(int32_t bytesDone, ProgressForm form, const char* format);

void resetProgressState();

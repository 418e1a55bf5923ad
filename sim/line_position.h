// Where a byte falls in the dialogue: the device marks its stages and
// blocks, the line counts the bytes, the chaos schedule names its places so.
#pragma once
#include <cstdint>

// The stages of the dialogue, named as the updater names its steps.
enum Stage : int { SEARCH, IDENTIFICATION, AUTHENTICATION, PHASE_1, PHASE_2, PHASE_3, STAGES };
const char* stageName(int stage);

// A byte's stage, its block (0 for the stage's bytes before its first
// block, all of them where it has none), and its number there in each
// direction, from 1. A phase counts from the byte after its announcement; a
// block from its first data byte.
struct LinePosition {
    int stage = SEARCH;
    uint32_t block = 0;
    uint32_t hostByte = 0;
    uint32_t deviceByte = 0;
};

// Keys every application and bootloader block to the run.
#pragma once
#include <cstdint>

enum ImageSelector : uint8_t { IMAGE_APPLICATION = 1, IMAGE_BOOTLOADER = 2 };

extern int32_t imageReadPosition;

// The next 256 bytes of `image` at imageReadPosition, scrambled into `block`.
void scrambleNextBlock(uint8_t image, uint8_t* block);

void resetScramblerState();

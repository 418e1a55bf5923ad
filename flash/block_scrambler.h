// Keys every application and bootloader block to the run.
#pragma once
#include <cstdint>

enum ImageSelector : uint8_t { IMAGE_APPLICATION = 1, IMAGE_BOOTLOADER = 2 };

extern uint8_t blockBuffer[256];
extern int32_t imageReadPosition;

// The next 256 bytes of `image` at imageReadPosition, scrambled into blockBuffer.
void scrambleNextBlock(uint8_t image);

void resetScramblerState();

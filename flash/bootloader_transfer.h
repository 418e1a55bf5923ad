// Phase-3: the bootloader image, scrambled, in the variant's dialect. Returns PHASE_OK or NAK.
#pragma once
#include <cstdint>

#include "dialogue/device_identification.h"

uint8_t transferBootloader(ProtocolVariant variant);

// The device writes its new bootloader at this many bytes a second, plus a
// fixed allowance, before it can be left alone.
inline constexpr float BOOTLOADER_BYTES_PER_SECOND = 466.0f;
inline constexpr float BOOTLOADER_EXTRA_SECONDS = 5.0f;

// After a successful Phase-3: the time the device needs to write the bootloader it took.
void waitForBootloaderFinish();
// That wait for an image of `length` bytes, in ms (double): the wait ends at
// the first reading beyond it.
double bootloaderFinishMilliseconds(int32_t length);

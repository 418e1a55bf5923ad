// Phase-2: the application image, scrambled, in 256-byte blocks. Returns PHASE_OK or NAK.
#pragma once
#include <cstdint>

#include "dialogue/device_identification.h"

uint8_t transferApplication();

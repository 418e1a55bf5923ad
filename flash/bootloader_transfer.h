// Phase-3: the bootloader image, scrambled, in the variant's dialect. Returns PHASE_OK or NAK.
#pragma once
#include <cstdint>

#include "dialogue/device_identification.h"

uint8_t transferBootloader(ProtocolVariant variant);

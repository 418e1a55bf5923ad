// Phase-1: the SPI resource image, in the variant's dialect. Returns PHASE_OK or NAK.
#pragma once
#include <cstdint>

#include "dialogue/device_identification.h"

uint8_t transferSpiImage(ProtocolVariant variant);

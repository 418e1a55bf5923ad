// Not built yet: the run halts here until this step of the run lands.
#include "flash/bootloader_transfer.h"
#include "app/halt.h"
uint8_t transferBootloader(ProtocolVariant) { haltRun(); }

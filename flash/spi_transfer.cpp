// Not built yet: the run halts here until this step of the run lands.
#include "flash/spi_transfer.h"
#include "app/halt.h"
uint8_t transferSpiImage(ProtocolVariant) { haltRun(); }

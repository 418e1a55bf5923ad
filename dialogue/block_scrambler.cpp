// Not built yet: the run halts here until this step of the run lands.
#include "dialogue/block_scrambler.h"
#include "app/halt.h"
uint8_t blockBuffer[256];
int32_t imageReadPosition = 0;
void scrambleNextBlock(uint8_t) { haltRun(); }
void resetScramblerState() {}

// Not built yet: the run halts here until this step of the run lands.
#include "dialogue/authentication.h"
#include "app/halt.h"
TransferKey transferKey = {};
bool authenticate() { haltRun(); }
void applicationPrecheck() { haltRun(); }
TransferKey deriveTransferKey(const uint8_t*) { return {}; }
void responseBytes(const TransferKey&, uint8_t*) {}
void precheckBytes(uint32_t, uint8_t*) {}
void resetAuthenticationState() {}

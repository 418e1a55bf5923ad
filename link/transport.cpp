// Not built yet: the run halts here until this step of the run lands.
#include "link/transport.h"
#include "app/halt.h"
bool timingArmed = false;
bool linkFailed = false;
bool searching = false;
void sendByte(uint8_t) { haltRun(); }
int32_t receiveByte() { haltRun(); }
int32_t receiveByteWithin(uint32_t) { haltRun(); }
uint8_t receiveByteBlocking() { haltRun(); }
void writeBlock(const uint8_t*, uint32_t, bool) { haltRun(); }
void waitSeconds(uint32_t) { haltRun(); }
void waitForBootloaderFinish() { haltRun(); }
uint32_t tickCount() { return 0; }
void resetTransportState() {}

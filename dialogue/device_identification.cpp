// Not built yet: the run halts here until this step of the run lands.
#include "dialogue/device_identification.h"
#include "app/halt.h"
DeviceInfo deviceInfo = {};
void checkDevice() { haltRun(); }
void identifyDevice() { haltRun(); }
ProtocolVariant protocolVariantFor(VersionNumber) { return ProtocolVariant::Variant2; }
void resetIdentificationState() {}

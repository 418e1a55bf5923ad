// Not built yet: the run halts here until this step of the run lands.
#include "dialogue/confirmation.h"
#include "app/halt.h"
UpdatePlan updatePlan = {};
float versionValue(VersionNumber) { return 0; }
void decideUpdates() {}
void confirmUpdate() { haltRun(); }
void resetConfirmationState() {}

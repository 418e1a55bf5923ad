// Not built yet: the run halts here until this step of the run lands.
#include "link/device_search.h"
#include "app/halt.h"
void searchDevice() { haltRun(); }
bool probeDevice() { return false; }

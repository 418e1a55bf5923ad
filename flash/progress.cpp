// Not built yet: the run halts here until this step of the run lands.
#include "flash/progress.h"
ProgressMeter progressMeter = {};
void computeProgressTotal() {}
void progressCheckpoint(int32_t, ProgressForm, const char*) {}
void resetProgressState() {}

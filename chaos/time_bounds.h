// How long a schedule may take before it counts as a hang: the fixed waits
// of a sound update of the campaign's package, and for each fault the
// longest the protocol's limits let its stage be held by a device that has
// stopped making sense.
#pragma once
#include <string>

#include "schedule.h"

// A sound whole update of the campaign's package, with room for a loaded machine.
double soundUpdateBoundSeconds();
// The longest a silent or garbled device can hold `stage` (a step name of
// the updater's report), in the given protocol variant.
double stageLimitSeconds(const std::string& stage, int variant);
// The first run of a schedule: the sound update and every fault's stage limit.
double scheduleBoundSeconds(const Schedule& schedule);

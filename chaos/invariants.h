// The six promises checked on every schedule, a seventh check of what a
// delay must lead to, and how the schedule's first run ended.
#pragma once
#include <string>

#include "schedule_run.h"

inline constexpr int INVARIANT_COUNT = 7;
extern const char* const INVARIANT_NAMES[INVARIANT_COUNT];

// Apart: the simulator itself accepted a block changed on the way, which
// the protocol cannot show to the host; neither held nor broken.
enum class Verdict { NotApplicable, Held, Broken, Apart };

struct InvariantCheck {
    Verdict verdict = Verdict::NotApplicable;
    std::string why;  // for a broken one
};

struct ScheduleVerdict {
    // "updated", "not due", "failed in <step>", "hang", "crash", "no run"
    std::string outcome;
    bool blindSpot = false;
    InvariantCheck invariants[INVARIANT_COUNT];
};

ScheduleVerdict judgeSchedule(const ScheduleRun& run);
const char* verdictName(Verdict verdict);
Verdict verdictNamed(const std::string& name);

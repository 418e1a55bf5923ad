// The checks of every schedule: the six promises of the updater, then what
// a delay must lead to, that the updater keeps the protocol on a sound line
// and that an exit 0 rests on versions the unit reports afterwards; and how
// the schedule's first run ended.
#pragma once
#include <string>

#include "schedule_run.h"

inline constexpr int CHECK_COUNT = 9;
extern const char* const CHECK_NAMES[CHECK_COUNT];

// Apart: the protocol's own blind spot, which it cannot show to the host:
// the simulator accepted a block changed on the way, or the line changed a
// byte of the identification on its way to the host. Neither held nor broken.
enum class Verdict { NotApplicable, Held, Broken, Apart };

struct Check {
    Verdict verdict = Verdict::NotApplicable;
    std::string why;  // for a broken one
};

struct ScheduleVerdict {
    // "updated", "not due", "failed in <step>", "hang", "crash", "no run"
    std::string outcome;
    bool blindSpot = false;
    Check checks[CHECK_COUNT];
};

ScheduleVerdict judgeSchedule(const ScheduleRun& run);
const char* verdictName(Verdict verdict);
Verdict verdictNamed(const std::string& name);

#include "time_bounds.h"

#include "package_layout.h"

namespace {

// The protocol's fixed waits in a whole update, in seconds: after the device
// check and after the answer byte, the four SPI segment headers (1 + 1 + 3 +
// 1 s each), the bootloader header (1 + 1 + 3 s) and, in variant 2, the
// second before the bootloader's sum is read.
constexpr double FIXED_WAITS_S = 1 + 1 + 4 * (1 + 1 + 3 + 1) + (1 + 1 + 3) + 1;
// The device installs its new bootloader: length / 466 + 5 seconds.
constexpr double INSTALL_WAIT_S = double(PACKAGE_BOOTLOADER_LENGTH) / 466.0 + 5.0;
// --verify: the unit asked again, the device check's second and the second
// after the answer N.
constexpr double VERIFICATION_WAITS_S = 1 + 1;
// A unit that does not come back after its update is probed for this long.
constexpr double COMEBACK_LIMIT_S = 60;
// The transfers themselves take well under a second on an unpaced terminal;
// a machine shared with builds wakes late by tens of milliseconds a wait.
constexpr double LOADED_MACHINE_FACTOR = 1.25;
constexpr double SLACK_S = 20;

// Every receive that a fault can leave unanswered is waited out; these are
// the longest chains of such waits before the stage gives up. Variant 1 and
// variant 2 differ only in the transfers.
struct StageLimit {
    const char* stage;
    double variant1Seconds;
    double variant2Seconds;
};

const StageLimit STAGE_LIMITS[] = {
    // The probe's three answer bytes at 60 s each, and the 5 s search budget of one port.
    {"search", 3 * 60 + 5, 3 * 60 + 5},
    // Under --batch the first receive that times out ends the run: one
    // limit of 60 s, whichever of the 19 bytes it is.
    {"identification", 60, 60},
    // The answer byte's 4 s send limit and the second after it; nothing is received.
    {"confirmation", 4 + 1, 4 + 1},
    // As the identification: the first of its 31 receives to time out ends the run.
    {"authentication", 60, 60},
    // Variant 1 waits for the erase echo without the armed limit (the
    // updater's own 300 s); variant 2 awaits both checksum bytes of a block,
    // 60 s each. A port that takes nothing is given up after 30 s.
    {"Phase-1", 300, 2 * 60},
    // The five pre-check echoes, 60 s each, all awaited; a block's checksum
    // has the updater's own 120 s.
    {"Phase-2", 5 * 60, 5 * 60},
    // Variant 1: the erase echo, 300 s; variant 2: the four bytes of the
    // device's sum of the bootloader, 60 s each.
    {"Phase-3", 300, 4 * 60},
};

// A fault whose stage the schedule does not name: the longest of all.
constexpr double UNPLACED_FAULT_S = 300;

}  // namespace

double soundUpdateBoundSeconds() {
    return (FIXED_WAITS_S + INSTALL_WAIT_S + VERIFICATION_WAITS_S) * LOADED_MACHINE_FACTOR + SLACK_S;
}

double stageLimitSeconds(const std::string& stage, int variant) {
    for (const StageLimit& limit : STAGE_LIMITS)
        if (stage == limit.stage) return variant == 1 ? limit.variant1Seconds : limit.variant2Seconds;
    return UNPLACED_FAULT_S;
}

double scheduleBoundSeconds(const Schedule& schedule) {
    // A fault can leave a unit that does not answer when it is asked again.
    double bound = soundUpdateBoundSeconds() + COMEBACK_LIMIT_S;
    for (const Fault& fault : schedule.faults) bound += fault.delayMs / 1000.0 + stageLimitSeconds(fault.stage, schedule.variant);
    return bound;
}

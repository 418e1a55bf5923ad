// A recorded run ended from outside in the steps that take half a minute to
// reach: Phase-2, the verification (whose readings are not the versions of
// before the update), and the records of a verified update being synced to
// a slow disk. As in e2e/end_request_run_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "harness/end_request_run.h"

namespace {

const std::vector<std::string> DUE = {"--software", "3.1", "--bootloader", "1.4", "--spi-erase-ms", "100"};
const std::vector<std::string> DUE_STAYING = {"--stay", "--software", "3.1", "--bootloader", "1.4", "--spi-erase-ms",
                                              "100"};
const std::vector<std::string> YES_VERIFY = {"--yes", "--batch", "--verify"};

const EndRequestStep STEPS[] = {
    {.name = "Phase-2", .unit = DUE, .options = {"--yes", "--batch"}, .shown = "Phase-2", .event = "",
     .slowPath = "", .delayMs = 0, .signal = SIGTERM, .running = "Phase-2", .interrupted = true, .before = "3.1"},
    // The unit has answered its identification again (3.2) and waits out the
    // answer's settling second.
    {.name = "verification", .unit = DUE_STAYING, .options = YES_VERIFY, .shown = "",
     .event = "\"verification\",\"state\":\"run\"", .slowPath = "", .delayMs = 1600, .signal = SIGINT,
     .running = "verification", .interrupted = true, .before = "3.1"},
    {.name = "verified update's records synced", .unit = DUE_STAYING, .options = YES_VERIFY, .shown = "",
     .event = "", .slowPath = "reports/", .delayMs = 0, .signal = SIGTERM, .running = "", .interrupted = false,
     .before = "3.1"},
};

TEST(EndRequestUpdate, ASignalInTheLongStepsEndsTheRunWithItsRecordsWhole) {
    for (const EndRequestStep& step : STEPS) endRunAtStep(step, ZR48_SYNC_SHIM, ZR48_APPEND_LINES);
}

}  // namespace

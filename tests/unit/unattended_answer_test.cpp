// --yes answers the prompt with Y as if typed, but not for a unit whose
// identification lost a byte to a time-out: its versions and protocol variant
// may have been read from the wrong bytes (found by the chaos campaign: a
// late identification byte, and the run authenticated a unit it had misread).
#include <gtest/gtest.h>

#include "app/options.h"
#include "app/unattended.h"
#include "console/keyboard.h"
#include "records/run_record.h"
#include "support/run_state.h"

namespace {

TEST(UnattendedAnswer, YesIsNoForAUnitWhoseIdentificationTimedOut) {
    struct Case {
        const char* name;
        bool batch;
        StepStatus identification;
        int answer;
    } cases[] = {
        {.name = "identified whole", .batch = false, .identification = StepStatus::Ok, .answer = 'Y'},
        {.name = "identified whole, --batch", .batch = true, .identification = StepStatus::Ok, .answer = 'Y'},
        {.name = "a byte timed out", .batch = false, .identification = StepStatus::Failed, .answer = 'N'},
        {.name = "a byte timed out, --batch", .batch = true, .identification = StepStatus::Failed, .answer = 'N'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRunState();
        resetRunRecord();
        Options options;
        options.yes = true;
        options.batch = c.batch;
        prepareRun(options);
        runRecord.status[size_t(RunStep::Identification)] = c.identification;
        runRecord.step = RunStep::Confirmation;
        EXPECT_EQ(readConsoleKey(), c.answer);
    }
    setKeySource(nullptr);
    resetRunRecord();
    resetRunState();
}

}  // namespace

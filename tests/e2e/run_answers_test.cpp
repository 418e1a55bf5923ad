// The answer to the version report against zr48-sim: the report of the
// device and package shown and logged line for line, the one answer byte the
// device receives and nothing after it, and the final key.
#include <gtest/gtest.h>

#include <string>

#include "e2e/expected/run_texts.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

// Each row gets its own directory, simulator and updater, so no log or report carries over.
// Console and log are compared whole, then the simulator's report shows what reached the device. A
// failed ASSERT leaves the whole test, so the rows after it do not run.
TEST(RunAnswersTest, NoUpdateSendsOneAnswerByteAndEndsAfterAKey) {
    using namespace expected;
    struct Case {
        const char* name;
        const char* software;
        const char* bootloader;
        std::string keys;
        bool inputEnds;       // the input ends after the keys
        std::string shown;    // after the current versions
        // The answer byte in hex, as the report prints it.
        const char* answer;
    } cases[] = {
        {"N declines", "3.1", "1.4", "N", false, newVersions(false) + promptAnswered('N') + PRESS_ANY_KEY, "EE"},
        {"E leaves the answer 0x00", "3.1", "1.4", "E", false,
         newVersions(false) + promptAnswered('E') + PRESS_ANY_KEY, "00"},
        {"lower-case e and other keys prompt again", "3.1", "1.4", "e7n", false,
         newVersions(false) + promptAnswered('e') + promptAnswered('7') + promptAnswered('n') + PRESS_ANY_KEY, "EE"},
        {"up to date: no prompt", "3.3", "1.4", "", false, UP_TO_DATE + PRESS_ANY_KEY, "EE"},
        {"bootloader due and declined: no press-any-key line", "3.1", "1.3", "N", false,
         newVersions(true) + promptAnswered('N'), "EE"},
        {"end of input at the prompt answers no", "3.1", "1.4", "", true, newVersions(false) + PROMPT + PRESS_ANY_KEY,
         "EE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimRun run(dir.path());
        // The keys are handed over at the start, before the prompt is shown.
        ASSERT_TRUE(run.start(deviceWithVersions(c.software, c.bootloader), c.keys, c.inputEnds));
        std::string shown = START + currentVersions("48A0175C", c.bootloader, c.software) + c.shown;

        // Waiting for the last ten characters is enough, as the full text is compared below. A
        // row's text must have at least ten, or size() - 10 wraps round and substr throws.
        ASSERT_TRUE(waitForOutput(run.updater, c.shown.substr(c.shown.size() - 10), 20000)) << run.updater.output;
        // With the input at its end no key can come, so the program has to exit by itself.
        if (c.inputEnds) {
            EXPECT_TRUE(waitForExit(run.updater, 5000));
        } else {
            EXPECT_TRUE(keyEndsRun(run.updater, 2500)) << "no wait for the final key";
        }
        EXPECT_EQ(run.updater.exitCode, 0);
        EXPECT_EQ(run.updater.output, shown);
        // The log must match the console byte for byte, echoed answers included.
        EXPECT_EQ(run.log(), shown);

        std::string report = run.report();
        EXPECT_EQ(jsonField(report, "answer"), c.answer);
        // A declined update must stop before the authentication, so no phase byte may follow
        // either.
        EXPECT_EQ(jsonField(report, "authentication.started"), "false");
        EXPECT_EQ(jsonField(report, "phaseBytes"), "[]");
        EXPECT_EQ(jsonField(report, "trailingBytes"), "[]") << "bytes after the answer";
        EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
        EXPECT_EQ(jsonField(report, "end"), "done");
        EXPECT_TRUE(noChildLeft());
    }
}

}  // namespace

// The campaign's checks of one schedule, on runs made up here: a sound update
// and an update cut in Phase-2 that the next run completes hold every
// check; each row breaks one thing and must be caught by the check it
// belongs to (a check that cannot fail would pass every schedule).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "checks.h"
#include "schedule_run.h"

namespace {

// The order is that of a run and of the report's "steps" array. A row below reaches into that
// array by position: index 5 is Phase-2, so a step put in before it would make that row change the
// wrong one.
const char* const STEP_NAMES[] = {"search",  "identification", "confirmation", "authentication",
                                  "Phase-1", "Phase-2",        "Phase-3",      "verification"};

// Builds a report that lists all eight steps whatever the run reached. With exit code 5 and
// "Phase-2" as both failed and last step, the first five are "ok", Phase-2 is "failed", and
// Phase-3 and verification are "not run". An empty failedStep marks no step as failed, even with
// an exit code other than 0; one row needs just that contradiction.
nlohmann::json reportWith(int exitCode, const std::string& failedStep, const std::string& lastStep) {
    nlohmann::json steps = nlohmann::json::array();
    bool reached = true;
    for (const char* name : STEP_NAMES) {
        std::string status = !reached ? "not run" : name == failedStep ? "failed" : "ok";
        steps.push_back({{"name", name}, {"status", status}, {"errors", nlohmann::json::array()}});
        // Cleared only after the step has been added, so the last step keeps its own status and
        // "not run" starts with the next one.
        if (name == lastStep) reached = false;
    }
    return {{"answer", "yes"}, {"steps", steps}, {"exitCode", exitCode}, {"halted", exitCode != 0}};
}

// The shortest stream the rows need: the search begins, the failed step if there is one, and the
// end. The exit code and the failed step are arguments of their own, so a row can make the events
// disagree with the report.
std::vector<nlohmann::json> eventsWith(int exitCode, const std::string& failedStep, const char* result) {
    std::vector<nlohmann::json> events = {{{"format", 1}, {"event", "step"}, {"step", "search"}, {"state", "run"}}};
    if (!failedStep.empty()) events.push_back({{"event", "step"}, {"step", failedStep}, {"state", "failed"}});
    events.push_back({{"event", "end"}, {"exitCode", exitCode}, {"result", result}});
    return events;
}

// The package's versions: what a verified update reports afterwards.
const nlohmann::json PACKAGE_VERSIONS = {{"software", "3.2"}, {"bootloader", "1.4"}};

nlohmann::json unitReport(const char* spi, const char* app, const char* boot, const char* bootloader = "1.4") {
    return {{"plan", {{"software", true}, {"bootloader", true}}},
            {"unit", {{"software", "3.2"}, {"bootloader", bootloader}, {"images", {{"spi", spi}, {"app", app}, {"boot", boot}}}}},
            {"chaos", {{"blindSpot", false}}}};
}

// Used as console and log alike for a run that went through; rows that need an error add their
// line to its end.
const std::string SOUND_LOG =
    "<<ZR48 update software  V1.7>>\n\nSearch ZR48.\n.. \nY\n\nStart Update!!\nPhase-1\nUpdated 0%\n"
    "Phase-2\nUpdated 66%\nPhase-3\n\n\nZR48 is updating now.\n";
// Stops in Phase-2, and its last line names Updata2, which agrees with the failed step that
// cutInPhase2 puts in the report and the events. A row that changes one of these without the
// others breaks check 4.
const std::string CUT_LOG =
    "<<ZR48 update software  V1.7>>\n\nSearch ZR48.\n.. \nY\n\nStart Update!!\nPhase-1\nUpdated 0%\n"
    "Phase-2\nErrorCode_13\nErrorCode_16\n ZR48 Update fail,Updata2 Error\n";

// Makes a run whose console, log, report and events agree with each other, so that a row has to
// spoil only one of them. It ends in time, 40 seconds against a bound of 70.
UpdaterRun updaterRun(int exitCode, const std::string& log, const std::string& failedStep,
                      const std::string& lastStep, const char* result) {
    UpdaterRun u;
    u.ran = u.ended = true;
    u.exitCode = exitCode;
    u.seconds = 40;
    u.boundSeconds = 70;
    u.console = u.log = log;
    u.report = reportWith(exitCode, failedStep, lastStep);
    // Only a run that reached the verification tells "verified" and the versions read afterwards.
    // When the verification is itself the failed step, "verified" is there but false.
    if (lastStep == "verification") {
        u.report["verified"] = failedStep != "verification";
        u.report["after"] = PACKAGE_VERSIONS;
    }
    u.eventsAsked = true;
    u.events = eventsWith(exitCode, failedStep, result);
    return u;
}

// Leaves recovery as it is by default: no second run, which the first test expects check 6 to call
// not applicable.
ScheduleRun soundUpdate() {
    ScheduleRun run;
    run.first = updaterRun(0, SOUND_LOG, "", "verification", "passed");
    run.device.report = unitReport("identical", "identical", "identical");
    return run;
}

// The base for most failing rows. The first run ends with exit code 5, one image written, one
// begun and one untouched; the second run then brings all three to "identical". That second run
// has to stay in place for check 6 to hold while another check is being broken.
ScheduleRun cutInPhase2() {
    ScheduleRun run;
    run.first = updaterRun(5, CUT_LOG, "Phase-2", "Phase-2", "failed");
    run.device.report = unitReport("identical", "incomplete", "original");
    run.recovery = updaterRun(0, SOUND_LOG, "", "verification", "passed");
    run.recoveredDevice.report = unitReport("identical", "identical", "identical");
    return run;
}

// A unit left short of the package is run again, the bootloader included.
ScheduleRun recoveredLater(ScheduleRun run) {
    // The second run keeps a row to its one fault: the images left behind by the first run are
    // then made good, and check 6 has nothing to object to.
    run.recovery = updaterRun(0, SOUND_LOG, "", "verification", "passed");
    run.recoveredDevice.report = unitReport("identical", "identical", "identical");
    return run;
}

// Both kinds get the same stage and the same 30000 ms. Nothing is really delayed here: check 7 has
// to judge from the kind and from how the made-up run ended.
Fault delay(const char* kind) {
    Fault f;
    f.kind = kind;
    f.stage = "Phase-2";
    f.delayMs = 30000;
    return f;
}

// One fault and the verdict it must bring. `check` counts from 1 as the messages do, while the
// array of verdicts counts from 0. A row that rightly breaks a second check names it in
// alsoBroken, or the test fails on that one.
struct Row {
    const char* name;
    std::function<ScheduleRun()> make;
    int check;  // 1 to 9
    Verdict verdict;
    int alsoBroken = 0;  // another check the same fault breaks, 0 for none
};

// Rows come in order of their check at first, with some for check 4 at the end. Held rows matter
// as much as Broken ones: they show that a check does not object to a run that only resembles a
// fault. Each row builds its run anew, so no change reaches another row.
const Row ROWS[] = {
    {.name = "a run still going at its bound",
     .make = [] { ScheduleRun r = soundUpdate(); r.first.ended = false; return r; },
     .check = 1, .verdict = Verdict::Broken},
    {.name = "the run after the cut still going at its bound",
     .make = [] { ScheduleRun r = cutInPhase2(); r.recovery.ended = false; return r; },
     .check = 1, .verdict = Verdict::Broken, .alsoBroken = 6},
    {.name = "killed by a signal",
     .make = [] { ScheduleRun r = cutInPhase2(); r.first.exitCode = 134; return r; },
     .check = 2, .verdict = Verdict::Broken},
    {.name = "a sanitizer's report on standard error",
     .make = [] { ScheduleRun r = soundUpdate(); r.first.errors = "==1==ERROR: AddressSanitizer: heap-use-after-free\n"; return r; },
     .check = 2, .verdict = Verdict::Broken},
    {.name = "exit 0 with an image incomplete",
     .make = [] { ScheduleRun r = soundUpdate(); r.device.report = unitReport("identical", "identical", "incomplete"); return recoveredLater(r); },
     .check = 3, .verdict = Verdict::Broken},
    {.name = "exit 0 with an image changed on the way, unseen by the device",
     .make = [] {
         // Differs from the row before in two ways: the image is "different", not "incomplete",
         // and the device reports a blind spot. The false success is then set apart and not
         // counted as broken.
         ScheduleRun r = soundUpdate();
         r.device.report = unitReport("identical", "different", "identical");
         r.device.report["chaos"]["blindSpot"] = true;
         return recoveredLater(r);
     },
     .check = 3, .verdict = Verdict::Apart},
    {.name = "only the bootloader updated: the line changed the software version on its way",
     .make = [] {
         // The unit kept its old software although the run ended with exit code 0. The noise fault
         // in the identification, from device to host and in session 1, accounts for it, so the
         // verdict is Apart. The next row has the same images without that fault and must be
         // Broken.
         ScheduleRun r = soundUpdate();
         r.device.report = unitReport("original", "original", "identical");
         r.device.report["chaos"]["faults"] = {{{"kind", "noise"}, {"phase", "identification"},
                                                {"direction", "device-to-host"}, {"lost", false}, {"session", 1}}};
         return recoveredLater(r);
     },
     .check = 3, .verdict = Verdict::Apart},
    {.name = "only the bootloader updated, the identification sound",
     .make = [] { ScheduleRun r = soundUpdate(); r.device.report = unitReport("original", "original", "identical"); return recoveredLater(r); },
     .check = 3, .verdict = Verdict::Broken},
    {.name = "exit 0 as not due for a unit that was due",
     .make = [] {
         // Starts from the cut update to keep its completed second run. The first run is replaced
         // by one that stops after the confirmation with exit code 0, so the steps from
         // authentication on are "not run". The unit's plan still has both parts due and all
         // images are "original", which contradicts the answer "up to date".
         ScheduleRun r = cutInPhase2();
         r.first = updaterRun(0, SOUND_LOG, "", "confirmation", "not due");
         r.first.report["answer"] = "up to date";
         r.device.report = unitReport("original", "original", "original");
         return r;
     },
     .check = 3, .verdict = Verdict::Broken},
    {.name = "the last error line ends another phase",
     .make = [] { ScheduleRun r = cutInPhase2(); r.first.console = r.first.log = SOUND_LOG + " ZR48 Update fail,Updata1 Error\n"; return r; },
     .check = 4, .verdict = Verdict::Broken},
    {.name = "exit 5 while the report has no failed step",
     .make = [] { ScheduleRun r = cutInPhase2(); r.first.report = reportWith(5, "", "Phase-3"); return r; },
     .check = 4, .verdict = Verdict::Broken},
    {.name = "the end event's exit code differs",
     .make = [] { ScheduleRun r = cutInPhase2(); r.first.events = eventsWith(0, "Phase-2", "failed"); return r; },
     .check = 4, .verdict = Verdict::Broken},
    {.name = "the events name another failed step",
     .make = [] { ScheduleRun r = cutInPhase2(); r.first.events = eventsWith(5, "Phase-1", "failed"); return r; },
     .check = 4, .verdict = Verdict::Broken},
    {.name = "a run that went on past a failed step",
     .make = [] { ScheduleRun r = cutInPhase2(); r.first.report = reportWith(5, "identification", "Phase-2"); r.first.report["steps"][5]["status"] = "failed"; return r; },
     .check = 4, .verdict = Verdict::Broken},
    {.name = "a line shown but not logged",
     .make = [] { ScheduleRun r = cutInPhase2(); r.first.log = SOUND_LOG; return r; },
     .check = 5, .verdict = Verdict::Broken},
    {.name = "lines logged in another order",
     .make = [] { ScheduleRun r = soundUpdate(); r.first.console = "Phase-2\nPhase-1\n"; r.first.log = "Phase-1\nPhase-2\n"; return r; },
     .check = 5, .verdict = Verdict::Broken},
    {.name = "the texts that are shown and never logged",
     .make = [] { ScheduleRun r = cutInPhase2(); r.first.console.insert(r.first.console.find("Phase-2\n") + 8, "Error3!!!!!\n"); return r; },
     .check = 5, .verdict = Verdict::Held},
    {.name = "the run after the cut fails",
     .make = [] { ScheduleRun r = cutInPhase2(); r.recovery = updaterRun(5, CUT_LOG, "Phase-2", "Phase-2", "failed"); return r; },
     .check = 6, .verdict = Verdict::Broken},
    {.name = "the run after the cut leaves an image behind",
     .make = [] { ScheduleRun r = cutInPhase2(); r.recoveredDevice.report = unitReport("identical", "identical", "original"); return r; },
     .check = 6, .verdict = Verdict::Broken},
    {.name = "no run after a cut before Phase-3",
     .make = [] { ScheduleRun r = cutInPhase2(); r.recovery = UpdaterRun(); return r; },
     .check = 6, .verdict = Verdict::Broken},
    {.name = "a reply held under its limit, and the run failed",
     .make = [] { ScheduleRun r = cutInPhase2(); r.schedule.faults = {delay("delay-under")}; return r; },
     .check = 7, .verdict = Verdict::Broken},
    {.name = "a reply held under its limit, and the run went on",
     .make = [] { ScheduleRun r = soundUpdate(); r.schedule.faults = {delay("delay-under")}; return r; },
     .check = 7, .verdict = Verdict::Held},
    {.name = "a reply held past its limit, and the run took it",
     .make = [] { ScheduleRun r = soundUpdate(); r.schedule.faults = {delay("delay-over")}; return r; },
     .check = 7, .verdict = Verdict::Broken},
    {.name = "a reply held past its limit, and the run failed",
     .make = [] { ScheduleRun r = cutInPhase2(); r.schedule.faults = {delay("delay-over")}; return r; },
     .check = 7, .verdict = Verdict::Held},
    {.name = "a protocol violation before the fault",
     .make = [] {
         // A single violation counted before the fault is enough, since the fault cannot have
         // caused it.
         ScheduleRun r = cutInPhase2();
         r.device.report["sessions"] = {{{"violationsBeforeFault", 1}, {"violations", {"answer byte 55"}}}};
         return r;
     },
     .check = 8, .verdict = Verdict::Broken},
    {.name = "protocol violations in a session after the fault's",
     .make = [] {
         // The fault struck in session 1, which is free of violations. Session 2 counts 3 before a
         // fault, but it comes after the one that struck, so they are not held against the
         // updater.
         ScheduleRun r = cutInPhase2();
         r.device.report["chaos"]["faults"] = {{{"kind", "restart"}, {"session", 1}}};
         r.device.report["sessions"] = {{{"session", 1}, {"violationsBeforeFault", 0}, {"violations", nlohmann::json::array()}},
                                        {{"session", 2}, {"violationsBeforeFault", 3}, {"violations", {"device check: expected AA, got 99"}}}};
         return r;
     },
     .check = 8, .verdict = Verdict::Held},
    {.name = "protocol violations after the fault only",
     .make = [] {
         // A violation is listed, but the count before the fault is 0; the check must go by the
         // count and not by the list being filled.
         ScheduleRun r = cutInPhase2();
         r.device.report["sessions"] = {{{"violationsBeforeFault", 0}, {"violations", {"1 byte(s) after the end"}}}};
         return r;
     },
     .check = 8, .verdict = Verdict::Held},
    {.name = "exit 0 after an update that was not verified",
     .make = [] { ScheduleRun r = soundUpdate(); r.first.report.erase("verified"); return r; },
     .check = 9, .verdict = Verdict::Broken},
    {.name = "exit 0 verified on a bootloader the unit does not hold",
     .make = [] { ScheduleRun r = soundUpdate(); r.device.report = unitReport("identical", "identical", "identical", "1.3"); return r; },
     .check = 9, .verdict = Verdict::Broken},
    {.name = "exit 0 verified on software the unit holds, older than the package's",
     .make = [] {
         // The unit and the run's report are changed together, so they agree on 3.1. What is left
         // to catch is the difference from the package's 3.2: a check that compared only the unit
         // with the report would miss it.
         ScheduleRun r = soundUpdate();
         r.device.report["unit"]["software"] = "3.1";
         r.first.report["after"]["software"] = "3.1";
         return r;
     },
     .check = 9, .verdict = Verdict::Broken},
    {.name = "the run after the cut verified on a bootloader the unit does not hold",
     .make = [] { ScheduleRun r = cutInPhase2(); r.recoveredDevice.report = unitReport("identical", "identical", "identical", "blank"); return r; },
     .check = 9, .verdict = Verdict::Broken},
    {.name = "a failed verification ends the run with exit 5",
     .make = [] {
         // All three images are "identical" and only the bootloader version is off, 1.3 against
         // 1.4. The run says so itself: the failed step, the exit code, the end event and the
         // added log line agree, so check 4 holds.
         ScheduleRun r = soundUpdate();
         r.first = updaterRun(5, SOUND_LOG + "Verification failed: software 3.2, bootloader 1.3\n", "verification",
                              "verification", "failed");
         r.device.report = unitReport("identical", "identical", "identical", "1.3");
         return r;
     },
     .check = 4, .verdict = Verdict::Held},
    {.name = "a time-out in the authentication ends the run with exit 4",
     .make = [] {
         // Exit code 4 with a failed authentication and no "Update fail" line in the log must
         // satisfy check 4 as well. The images are all "original" because no phase was reached,
         // and the second run of the cut update is kept.
         ScheduleRun r = cutInPhase2();
         r.first = updaterRun(4, SOUND_LOG + "ErrorCode_13\n", "authentication", "authentication", "failed");
         r.device.report = unitReport("original", "original", "original");
         return r;
     },
     .check = 4, .verdict = Verdict::Held},
};

// Guards the base runs themselves. If one of them broke a check, every row built on it would fail
// for a reason that is not its own.
TEST(ChaosChecks, ASoundUpdateAndACutUpdateCompletedLaterPassEveryCheck) {
    struct Case {
        const char* name;
        ScheduleRun run;
        Verdict recovery;
    } cases[] = {
        {.name = "sound update", .run = soundUpdate(), .recovery = Verdict::NotApplicable},
        {.name = "cut in Phase-2, then completed", .run = cutInPhase2(), .recovery = Verdict::Held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleVerdict v = judgeSchedule(c.run);
        for (int i = 0; i < CHECK_COUNT; ++i) {
            // Index 5 is check 6, the run after a cut. It is compared exactly below, because "not
            // Broken" would also let through a cut update whose second run was never judged.
            if (i == 5) continue;
            EXPECT_NE(v.checks[i].verdict, Verdict::Broken) << "check " << i + 1 << ": " << v.checks[i].why;
        }
        EXPECT_EQ(v.checks[5].verdict, c.recovery) << v.checks[5].why;
    }
    // The outcome has to name the step that failed in the first run, although the second run
    // completed the update.
    EXPECT_EQ(judgeSchedule(cutInPhase2()).outcome, "failed in Phase-2");
}

// Asks two things of each row: the named check gives exactly the verdict in the row, and no other
// check is Broken unless the row names it. The second part shows that a fault is told apart and
// does not trip checks it has no bearing on.
TEST(ChaosChecks, EachFaultIsCaughtByItsCheck) {
    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.name);
        ScheduleVerdict v = judgeSchedule(row.make());
        const Check& check = v.checks[row.check - 1];
        // Compared by name so that a failure prints the two verdicts as words.
        EXPECT_EQ(verdictName(check.verdict), std::string(verdictName(row.verdict))) << check.why;
        for (int i = 0; i < CHECK_COUNT; ++i) {
            // With alsoBroken at 0 the second comparison is against -1, which no index equals, so
            // nothing more is skipped. For alsoBroken 6 it skips index 5, and that check may then
            // have any verdict.
            if (i == row.check - 1 || i == row.alsoBroken - 1) continue;
            EXPECT_NE(v.checks[i].verdict, Verdict::Broken) << "check " << i + 1 << ": " << v.checks[i].why;
        }
    }
}

}  // namespace

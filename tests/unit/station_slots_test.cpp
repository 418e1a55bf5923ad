// The rules of the rack, as the workers' events drive them: a unit is
// answered Y once; a finished unit is only asked its serial number while it
// stays in its slot until its port vanishes or another serial answers; a unit
// that passed is answered N wherever it comes back, one that failed is
// updated again; what counts, how a session that tells nothing ends, and when
// the station takes no new unit.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/firmware_package.h"
#include "station/slots.h"
#include "station/unit_memory.h"
#include "station/workers.h"
#include "unit/worker_events.h"

namespace {

// Plays the workers' part by hand: a session is beginSession, then the events and the answer, then
// endSession, in that order. Times are plain millisecond arguments, so minutes pass without
// waiting. The slots, tally, changes and limits are globals that the checks read directly.
class StationSlotsTest : public ::testing::Test {
protected:
    // Starts with empty memory, without --again, and with ttyUSB0 as slot 0 and ttyUSB1 as slot 1.
    // Tests that loop over cases call this themselves, because GoogleTest runs it once per test
    // and not once per case.
    void SetUp() override {
        resetUnitMemory(false);
        resetSlots(0);
        matchSlotsToPorts({"/dev/ttyUSB0", "/dev/ttyUSB1"}, 0);
    }

    // Looks the slot up by position at each call, because matchSlotsToPorts can add, drop and
    // shift slots. Once ttyACM0 joins the list, for example, the slot of ttyUSB0 moves from index
    // 0 to index 1.
    Slot& slot(size_t i = 0) { return stationSlots[i]; }

    // A session in which `serial` answers; the unit's attempt, when it gets
    // one, ends with `result`. The station's answer.
    char unitSession(const std::string& serial, const std::string& result, int64_t at, size_t i = 0) {
        beginSession(slot(i), at);
        takeWorkerEvent(slot(i), stepEvent("search", "run"), 0);
        takeWorkerEvent(slot(i), stepEvent("search", "ok"), 0);
        char answer = answerForUnit(slot(i), identifiedEvent(serial), at + 100);
        // `result` is used only when the answer is Y. After N or a recheck the worker reports
        // "declined" with exit code 0, so a test may pass "passed" for a unit that it expects to
        // be turned away.
        const std::string ending = answer == KEY_YES ? result : "declined";
        takeWorkerEvent(slot(i), endEvent(ending, ending == "failed" ? 5 : 0), 0);
        endSession(slot(i), ending == "failed" ? 5 : 0, at + 1000);
        return answer;
    }

    // A session in which nothing answers: the search fails and the worker ends with exit code 3
    // after six seconds. On an unused slot this leaves Empty; on a finished one it must leave
    // Done.
    void emptySession(int64_t at, size_t i = 0) {
        beginSession(slot(i), at);
        takeWorkerEvent(slot(i), stepEvent("search", "run"), 0);
        takeWorkerEvent(slot(i), stepEvent("search", "failed"), 0);
        takeWorkerEvent(slot(i), endEvent("not found", 3), 0);
        endSession(slot(i), 3, at + 6000);
    }
};

TEST_F(StationSlotsTest, AFinishedUnitIsOnlyAskedItsSerialWhileItStaysAndCountsOnce) {
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 0), KEY_YES);
    EXPECT_EQ(slot().phase, SlotPhase::Done);
    EXPECT_EQ(stationTally.passed, 1);
    // It answers again after its restart, and again after going quiet.
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 20000), KEY_RECHECK);
    EXPECT_TRUE(slot().recheck);
    emptySession(40000);
    // Silence alone does not free the slot. If an empty session cleared it, the next answer from
    // the same unit would look like a new placement instead of a recheck.
    EXPECT_EQ(slot().phase, SlotPhase::Done);
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 60000), KEY_RECHECK);
    EXPECT_EQ(slot().phase, SlotPhase::Done);
    EXPECT_EQ(finishedUnits(), 1);
    // Whatever its result: a failed unit is not flashed again while it stays.
    EXPECT_EQ(unitSession("ZR-00000002", "failed", 0, 1), KEY_YES);
    // The "passed" given here never reaches the station, since the answer is a recheck and the
    // session ends as declined. The tally therefore keeps one failed unit, and finishedUnits is 2:
    // one passed, one failed.
    EXPECT_EQ(unitSession("ZR-00000002", "passed", 20000, 1), KEY_RECHECK);
    EXPECT_EQ(stationTally.failed, 1);
    EXPECT_EQ(finishedUnits(), 2);
    // Rechecks leave this count alone; it grows only when a unit that passed earlier is put in
    // again and answered N.
    EXPECT_EQ(stationTally.alreadyUpdated, 0);
}

// Each case first runs ZR-00000001 in slot 0 with firstResult, then lets `between` happen, then
// has nextSerial answer in nextSlot. The expected answer depends on the serial, the earlier result
// and --again, and not on which slot the unit returns to.
TEST_F(StationSlotsTest, AUnitComesBackAsTheUnitItWas) {
    struct Case {
        const char* name;
        const char* firstResult;
        // A plain function pointer, so the lambdas can capture nothing; they act on the slot
        // passed in or on the station's globals.
        void (*between)(Slot& slot);
        size_t nextSlot;
        std::string nextSerial;
        bool again;           // --again
        char answer;
    } cases[] = {
        {.name = "another unit in the cradle", .firstResult = "passed", .between = [](Slot&) {}, .nextSlot = 0,
         .nextSerial = "ZR-00000009", .again = false, .answer = KEY_YES},
        {.name = "port vanished, the unit that passed plugged in again", .firstResult = "passed",
         .between = [](Slot& s) { notePortAccess(s, PortAccess::Missing, 5000); }, .nextSlot = 0,
         .nextSerial = "ZR-00000001", .again = false, .answer = KEY_NO},
        {.name = "port left the list and came back", .firstResult = "passed",
         .between =
             [](Slot&) {
                 // An idle slot is dropped as soon as its port leaves the list, and the second
                 // call makes a new one. The N that follows can therefore come only from the unit
                 // memory, not from the slot. The lambda leaves its Slot argument unused because
                 // that slot does not outlive the first call.
                 matchSlotsToPorts({"/dev/ttyUSB1"}, 5000);
                 matchSlotsToPorts({"/dev/ttyUSB0", "/dev/ttyUSB1"}, 6000);
             },
         .nextSlot = 0, .nextSerial = "ZR-00000001", .again = false, .answer = KEY_NO},
        {.name = "the unit that passed put in another cradle", .firstResult = "passed", .between = [](Slot&) {},
         .nextSlot = 1, .nextSerial = "ZR-00000001", .again = false, .answer = KEY_NO},
        {.name = "the unit that failed reseated", .firstResult = "failed",
         .between = [](Slot& s) { notePortAccess(s, PortAccess::Missing, 5000); }, .nextSlot = 0,
         .nextSerial = "ZR-00000001", .again = false, .answer = KEY_YES},
        {.name = "the unit that passed, with --again", .firstResult = "passed",
         .between = [](Slot& s) { notePortAccess(s, PortAccess::Missing, 5000); }, .nextSlot = 0,
         .nextSerial = "ZR-00000001", .again = true, .answer = KEY_YES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Has to follow SetUp, which resets the memory with --again off and would undo the case's
        // setting.
        resetUnitMemory(c.again);
        ASSERT_EQ(unitSession("ZR-00000001", c.firstResult, 0), KEY_YES);
        c.between(slot());
        // Brings back the port that three of the cases reported Missing at 5000.
        notePortAccess(slot(), PortAccess::Present, 7000);
        ASSERT_TRUE(slotReadyForWorker(slot(c.nextSlot), 20000));
        // Empties the list so that the last change checked below can only come from the second
        // session.
        slotChanges.clear();
        EXPECT_EQ(unitSession(c.nextSerial, "passed", 20000, c.nextSlot), c.answer);
        EXPECT_EQ(slot(c.nextSlot).serial, c.nextSerial);
        EXPECT_EQ(slot(c.nextSlot).phase, SlotPhase::Done);
        const bool declined = c.answer == KEY_NO;
        EXPECT_EQ(stationTally.alreadyUpdated, declined ? 1 : 0);
        // A declined unit is no attempt, so the count stays at the 1 of the first session.
        // Otherwise it is 2, even when the same serial had both attempts: the unit that failed and
        // was reseated counts once as failed and once as passed.
        EXPECT_EQ(finishedUnits(), declined ? 1 : 2);
        // The slot shows the time of the earlier update only when that is the reason for the N; a
        // unit updated in this session leaves it empty.
        EXPECT_EQ(slot(c.nextSlot).updatedAt.empty(), !declined);
        EXPECT_EQ(slot(c.nextSlot).declineReason, declined ? "already updated " + slot(c.nextSlot).updatedAt : "");
        ASSERT_FALSE(slotChanges.empty());
        EXPECT_EQ(slotChanges.back().kind, declined ? ChangeKind::AlreadyUpdated : ChangeKind::Result);
        // Asked again while it stays: no attempt, no placement.
        EXPECT_EQ(unitSession(c.nextSerial, "passed", 40000, c.nextSlot), KEY_RECHECK);
        EXPECT_EQ(stationTally.alreadyUpdated, declined ? 1 : 0);
    }
}

// A USB unit that restarts in its bootloader wait answers under another port
// name while its worker still waits: it is the same attempt, never a second.
TEST_F(StationSlotsTest, AUnitInItsAttemptInAnotherSlotIsOnlyAskedItsSerial) {
    // The two sessions overlap: slot 0 gets its Y at 100 and is still open when the same serial
    // answers in slot 1 at 5000. The station must look at attempts in all slots, because the unit
    // memory holds no passed result yet.
    beginSession(slot(0), 0);
    ASSERT_EQ(answerForUnit(slot(0), identifiedEvent("ZR-00000001"), 100), KEY_YES);
    beginSession(slot(1), 5000);
    EXPECT_EQ(answerForUnit(slot(1), identifiedEvent("ZR-00000001"), 5100), KEY_RECHECK);
    takeWorkerEvent(slot(1), endEvent("declined", 0), 0);
    endSession(slot(1), 0, 6000);
    takeWorkerEvent(slot(0), endEvent("passed", 0), 0);
    endSession(slot(0), 0, 9000);
    // The attempt has ended by now, yet the answer is a recheck and not N: the unit has stayed in
    // slot 1 since it was asked there, so this is no new placement and alreadyUpdated stays 0.
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 20000, 1), KEY_RECHECK);
    EXPECT_EQ(finishedUnits(), 1);
    EXPECT_EQ(stationTally.alreadyUpdated, 0);
}

// The unit comes back under another port name in its bootloader wait, and
// is asked there again when its verification begins: what it reports there
// goes to the worker that verifies it, and that slot shows how the attempt
// ended, once. Another unit there is no answer for it.
TEST_F(StationSlotsTest, AUnitVerifiedInAnotherSlotEndsItsAttemptThereOnce) {
    // Adds a third slot, so that a different unit can answer while the first two are tied up in
    // the same attempt.
    matchSlotsToPorts({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}, 0);
    beginSession(slot(0), 0);
    ASSERT_EQ(answerForUnit(slot(0), identifiedEvent("ZR-00000001"), 100), KEY_YES);
    takeWorkerEvent(slot(0), stepEvent("Phase-3"), 0);
    // Back in the bootloader wait: shown as updating here, and no answer yet.
    beginSession(slot(1), 5000);
    const WorkerEvent comeback = identifiedEvent("ZR-00000001", "3.2");
    EXPECT_EQ(answerForUnit(slot(1), comeback, 5100), KEY_RECHECK);
    // The serial matches, but slot 0 is still at Phase-3. An answer counts for the verification
    // only once the worker has reported that step, so nothing is returned yet.
    EXPECT_EQ(verificationAwaiting(slot(1), comeback), nullptr);
    endSession(slot(1), 0, 6000);
    EXPECT_EQ(slot(1).serial, "ZR-00000001");
    EXPECT_EQ(slot(1).step, "Phase-3");
    EXPECT_TRUE(attemptRunsElsewhere(slot(1)));
    // Until the verification begins, the slot is asked again at the ordinary pace of a finished
    // unit, counted from the end of its session at 6000.
    EXPECT_EQ(slot(1).nextCheckMs, 6000 + DONE_RECHECK_MS);
    // Its verification begins: the slot it came back in is asked at once.
    takeWorkerEvent(slot(0), stepEvent("verification"), 12000);
    // The step reported in slot 0 at 12000 moves the next check of slot 1 to that same moment,
    // replacing the 6000 + DONE_RECHECK_MS set above. The worker's wait would otherwise depend on
    // the recheck interval.
    EXPECT_EQ(slot(1).nextCheckMs, 12000);
    EXPECT_EQ(slot(1).step, "verification");
    // Another unit in a third slot is no answer for it.
    beginSession(slot(2), 50000);
    const WorkerEvent other = identifiedEvent("ZR-00000002", "3.2");
    EXPECT_EQ(answerForUnit(slot(2), other, 50100), KEY_YES);
    // ZR-00000002 gets a Y for an attempt of its own, but its serial differs from the one slot 0
    // is verifying, so that worker is not told of it.
    EXPECT_EQ(verificationAwaiting(slot(2), other), nullptr);
    beginSession(slot(1), 50000);
    slotChanges.clear();
    EXPECT_EQ(answerForUnit(slot(1), comeback, 50100), KEY_RECHECK);
    // The result is the slot whose worker waits for this unit, which is not the slot the unit
    // answered in.
    EXPECT_EQ(verificationAwaiting(slot(1), comeback), &slot(0));
    ASSERT_EQ(slotChanges.size(), 1u);
    EXPECT_EQ(slotChanges[0].kind, ChangeKind::AnsweredHere);
    // The detail names the port where the attempt runs, without its "/dev/" directory.
    EXPECT_EQ(slotChanges[0].detail, "ttyUSB0");
    endSession(slot(1), 0, 51000);
    // The worker, told, ends its attempt verified.
    WorkerEvent end = endEvent("passed", 0);
    end.afterSerial = "ZR-00000001";
    // The end event goes to slot 0, where the worker runs, while the checks below expect the
    // outcome in slot 1, where the unit now sits. Slot 2's session is still open, so only one unit
    // counts as finished.
    takeWorkerEvent(slot(0), end, 0);
    endSession(slot(0), 0, 52000);
    EXPECT_EQ(stationTally.passed, 1);
    EXPECT_EQ(finishedUnits(), 1);
    EXPECT_EQ(slot(1).phase, SlotPhase::Done);
    EXPECT_EQ(slot(1).result, "passed");
    EXPECT_EQ(slot(1).software, "3.1") << "the row of the attempt: the versions it was found with";
    EXPECT_FALSE(attemptRunsElsewhere(slot(1)));
    // The pass is also kept by serial number, and this is what turns the later answer into N once
    // the port has been Missing and the unit counts as placed anew.
    EXPECT_FALSE(unitUpdatedAt("ZR-00000001").empty());
    // Still there, it is only asked its serial number; put back later, it is
    // not updated again.
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 70000, 1), KEY_RECHECK);
    notePortAccess(slot(1), PortAccess::Missing, 80000);
    notePortAccess(slot(1), PortAccess::Present, 90000);
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 90000, 1), KEY_NO);
    EXPECT_EQ(stationTally.alreadyUpdated, 1);
}

// Writes a small ledger and reads it back. For each serial the order of its lines decides: a pass
// is cancelled by a later start or failure, but not by a later declined or interrupted line.
TEST_F(StationSlotsTest, TheLedgerTellsWhichUnitsPassedWithThisPackage) {
    const std::string path = ::testing::TempDir() + "/memory-ledger.jsonl";
    // The hash of the package this program carries; a pass recorded with another hash, such as the
    // 64 zeros of ZR-00000002, does not count.
    const std::string sha = packageSha256();
    auto line = [&](const char* record, const char* serial, const char* result, const std::string& packageSha,
                    const char* end) {
        nlohmann::json json = {{"record", record}, {"attempt", std::string("a-") + serial + end}, {"serial", serial},
                               {"package", {{"sha256", packageSha}}}};
        // Started lines have neither a result nor an end, so those keys are left out instead of
        // being written as empty strings.
        if (*result) json["result"] = result;
        if (*end) json["end"] = end;
        return json.dump() + "\n";
    };
    {
        // Truncates what an earlier run may have left under this name. The enclosing block closes
        // the stream, so the lines are on disk before rememberUnitsOfLedger opens the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The half-written line before ZR-00000005 is not valid JSON. It has to be skipped on its
        // own, since the lines of ZR-00000005 after it must still be read.
        out << line("ended", "ZR-00000001", "passed", sha, "2026-12-01T10:00:00.000Z")
            << line("ended", "ZR-00000002", "passed", std::string(64, '0'), "2026-12-01T10:01:00.000Z")
            << line("ended", "ZR-00000003", "passed", sha, "2026-12-01T10:02:00.000Z")
            << line("started", "ZR-00000003", "", sha, "")
            << line("ended", "ZR-00000003", "failed", sha, "2026-12-01T10:03:00.000Z")
            << line("ended", "ZR-00000006", "passed", sha, "2026-12-01T10:07:00.000Z")
            << line("ended", "ZR-00000006", "interrupted", sha, "2026-12-01T10:08:00.000Z")
            << line("ended", "ZR-00000004", "passed", sha, "2026-12-01T10:04:00.000Z")
            << line("started", "ZR-00000004", "", sha, "")
            << "{\"record\": \"ended\", \"serial\": \"ZR-0000" << "\n"
            << line("ended", "ZR-00000005", "passed", sha, "2026-12-01T10:05:00.000Z")
            << line("ended", "ZR-00000005", "declined", sha, "2026-12-01T10:06:00.000Z");
    }
    struct Case {
        const char* serial;
        const char* updatedAt;
    } cases[] = {
        {"ZR-00000001", "2026-12-01T10:00:00.000Z"},  // passed with this package
        {"ZR-00000002", ""},                          // passed with another package
        {"ZR-00000003", ""},                          // failed after it passed
        {"ZR-00000004", ""},                          // an update begun and never ended
        {"ZR-00000005", "2026-12-01T10:05:00.000Z"},  // declined after it passed: still passed
        {"ZR-00000006", "2026-12-01T10:07:00.000Z"},  // a session ended before its answer: no update
    };
    for (bool again : {false, true}) {
        // Comes before the ledger is read: it sets whether --again applies and clears what the
        // previous round remembered. With --again every serial yields an empty time, even
        // ZR-00000001, which passed.
        resetUnitMemory(again);
        rememberUnitsOfLedger(path);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.serial) + (again ? " with --again" : ""));
            EXPECT_EQ(unitUpdatedAt(c.serial), again ? "" : c.updatedAt);
        }
    }
    std::remove(path.c_str());
}

// A session counts as one finished unit as soon as the search has found a unit, and not otherwise.
// When no end event came, the result follows from the exit code and endedByStation: 137 (128 plus
// signal 9) gives "interrupted", while a plain 1 gives "failed".
TEST_F(StationSlotsTest, HowASessionEndsDecidesWhatCounts) {
    struct Case {
        const char* name;
        bool unitAnswers;     // the search found a unit
        bool identified;
        const char* endResult;  // "" when no end event came
        int exitCode;
        bool endedByStation;
        int finished;
        const char* result;
        SlotPhase phase;
    } cases[] = {
        {.name = "passed", .unitAnswers = true, .identified = true, .endResult = "passed", .exitCode = 0,
         .endedByStation = false, .finished = 1, .result = "passed", .phase = SlotPhase::Done},
        {.name = "nothing due", .unitAnswers = true, .identified = true, .endResult = "not due", .exitCode = 0,
         .endedByStation = false, .finished = 1, .result = "not due", .phase = SlotPhase::Done},
        {.name = "worker killed by a signal", .unitAnswers = true, .identified = true, .endResult = "",
         .exitCode = 137, .endedByStation = false, .finished = 1, .result = "interrupted",
         .phase = SlotPhase::Done},
        {.name = "ended by the station", .unitAnswers = true, .identified = true, .endResult = "", .exitCode = 143,
         .endedByStation = true, .finished = 1, .result = "interrupted", .phase = SlotPhase::Done},
        {.name = "worker crashed silently", .unitAnswers = true, .identified = true, .endResult = "",
         .exitCode = 1, .endedByStation = false, .finished = 1, .result = "failed", .phase = SlotPhase::Done},
        {.name = "device fault before its serial", .unitAnswers = true, .identified = false,
         .endResult = "failed", .exitCode = 4, .endedByStation = false, .finished = 1, .result = "failed",
         .phase = SlotPhase::Done},
        {.name = "no unit", .unitAnswers = false, .identified = false, .endResult = "not found", .exitCode = 3,
         .endedByStation = false, .finished = 0, .result = "", .phase = SlotPhase::Empty},
        {.name = "searching worker let go", .unitAnswers = false, .identified = false, .endResult = "",
         .exitCode = 143, .endedByStation = true, .finished = 0, .result = "", .phase = SlotPhase::Empty},
        {.name = "worker refused its options", .unitAnswers = false, .identified = false, .endResult = "",
         .exitCode = 2, .endedByStation = false, .finished = 0, .result = "", .phase = SlotPhase::Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        beginSession(slot(), 0);
        if (c.unitAnswers) takeWorkerEvent(slot(), stepEvent("search", "ok"), 0);
        if (c.identified) {
            EXPECT_EQ(answerForUnit(slot(), identifiedEvent("ZR-00000001"), 10), 'Y');
        }
        if (*c.endResult) takeWorkerEvent(slot(), endEvent(c.endResult, c.exitCode), 0);
        // Set before endSession, which needs it to tell a worker the station ended from one that
        // failed by itself.
        slot().worker.endedByStation = c.endedByStation;
        endSession(slot(), c.exitCode, 5000);
        EXPECT_EQ(finishedUnits(), c.finished);
        EXPECT_EQ(slot().result, c.result);
        EXPECT_EQ(slot().phase, c.phase);
        EXPECT_FALSE(slot().working);
    }
}

// Without a serial the station cannot tell whether the unit is the same one, so it goes by the
// slot: three failed sessions in a row with no sign of a change are one failed unit. The error
// text likewise holds the code once, not three times.
TEST_F(StationSlotsTest, ANamelessUnitIsCountedOnceWhileItStays) {
    for (int64_t at : {0, 20000, 40000}) {
        beginSession(slot(), at);
        takeWorkerEvent(slot(), stepEvent("search", "ok"), 0);
        takeWorkerEvent(slot(), errorEvent("ErrorCode_1"), 0);
        takeWorkerEvent(slot(), endEvent("failed", 4), 0);
        endSession(slot(), 4, at + 3000);
    }
    EXPECT_EQ(stationTally.failed, 1);
    EXPECT_EQ(slot().errors, "ErrorCode_1");
    EXPECT_EQ(slot().phase, SlotPhase::Done);
}

TEST_F(StationSlotsTest, NoNewUnitWhenStoppingOrWhenTheUnitsAreTaken) {
    stationLimits.maxUnits = 2;
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 0, 0), 'Y');
    beginSession(slot(1), 2000);
    EXPECT_EQ(answerForUnit(slot(1), identifiedEvent("ZR-00000002"), 2100), 'Y');
    // One finished and one in its attempt: the second unit of --max-units 2 is taken.
    EXPECT_FALSE(newUnitsWelcome());
    // No new unit is welcome, but the station is not done while slot 1 still has its attempt
    // running.
    EXPECT_FALSE(stationDone());
    beginSession(slot(0), 3000);
    // Slot 0 finished one unit, slot 1 is working on the second, so the third serial gets N. The
    // reason goes into the note and also into the line sent to the worker.
    EXPECT_EQ(answerForUnit(slot(0), identifiedEvent("ZR-00000003"), 3100), KEY_NO);
    EXPECT_EQ(slot(0).note, "not started: max units");
    EXPECT_EQ(answerLine(KEY_NO, slot(0)), "N not started: max units\n");
    takeWorkerEvent(slot(0), endEvent("declined", 0), 0);
    endSession(slot(0), 0, 4000);
    takeWorkerEvent(slot(1), endEvent("passed", 0), 0);
    endSession(slot(1), 0, 9000);
    // The declined third unit added nothing: two units are finished and no attempt is left open.
    EXPECT_TRUE(stationDone());

    SetUp();
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 0, 0), 'Y');
    stationLimits.stopping = true;
    EXPECT_EQ(unitSession("ZR-00000002", "passed", 0, 1), 'N');
    EXPECT_EQ(slot(1).note, "not started: stopping");
    // A unit turned away because the station stops leaves its slot Empty, unlike an already
    // updated one, whose slot becomes Done.
    EXPECT_EQ(slot(1).phase, SlotPhase::Empty);
    EXPECT_EQ(finishedUnits(), 1);
    EXPECT_TRUE(stationDone());
}

TEST_F(StationSlotsTest, ProgressMakesALineEveryTenPercentAndNeverGoesDown) {
    beginSession(slot(), 0);
    answerForUnit(slot(), identifiedEvent("ZR-00000001"), 0);
    // Drops the changes made by the identification, so that the loop below sees progress alone.
    slotChanges.clear();
    // A line appears when a new multiple of ten is reached, and it shows that multiple. 3 and 9
    // give none, 10 gives 10%, 15 and the step back to 8 give none, and 27 gives 20%. 99 gives a
    // single 90% line, with none for the 40 to 80 jumped over.
    for (int percent : {3, 9, 10, 15, 8, 27, 30, 99, 100}) takeWorkerEvent(slot(), progressEvent(percent), 0);
    std::vector<std::string> lines;
    for (const SlotChange& change : slotChanges) {
        EXPECT_EQ(change.kind, ChangeKind::Progress);
        lines.push_back(change.detail);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"10%", "20%", "30%", "90%", "100%"}));
    EXPECT_EQ(slot().percent, 100);
}

TEST_F(StationSlotsTest, SlotsFollowTheListAndAWorkingSlotStaysUntilItsSessionEnds) {
    beginSession(slot(0), 0);
    matchSlotsToPorts({"/dev/ttyACM0", "/dev/ttyUSB1", "/dev/ttyUSB2"}, 1000);
    std::vector<std::string> ports;
    for (const Slot& s : stationSlots) ports.push_back(s.port);
    // ttyUSB0 has left the list, but its session is never broken off.
    EXPECT_EQ(ports, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}));
    // A slot with an open session never gets a second worker, however late it is.
    EXPECT_FALSE(slotReadyForWorker(stationSlots[1], 90000));
    // Ending the session does not remove the slot by itself; the next match against the port list
    // does, taking four slots down to three.
    endSession(stationSlots[1], 3, 2000);
    matchSlotsToPorts({"/dev/ttyACM0", "/dev/ttyUSB1", "/dev/ttyUSB2"}, 3000);
    EXPECT_EQ(stationSlots.size(), 3u);
}

TEST_F(StationSlotsTest, AnUnavailablePortIsShownAndTriedAgain) {
    notePortAccess(slot(), PortAccess::Denied, 0);
    EXPECT_EQ(slot().phase, SlotPhase::Denied);
    // Waiting does not help a denied port. Only a Present report makes the slot ready, and then at
    // once.
    EXPECT_FALSE(slotReadyForWorker(slot(), 60000));
    notePortAccess(slot(), PortAccess::Present, 1000);
    EXPECT_TRUE(slotReadyForWorker(slot(), 1000));

    // A finished unit's port taken by another program, then given back.
    ASSERT_EQ(unitSession("ZR-00000001", "passed", 2000), 'Y');
    beginSession(slot(), 20000);
    takeWorkerEvent(slot(), busyEvent("/dev/ttyUSB0"), 21000);
    endSession(slot(), 3, 26000);
    EXPECT_EQ(slot().phase, SlotPhase::Busy);
    // The wait runs from the end of the session at 26000, not from the busy event at 21000, and
    // the slot is ready exactly when it has elapsed.
    EXPECT_FALSE(slotReadyForWorker(slot(), 26000 + UNAVAILABLE_RECHECK_MS - 1));
    EXPECT_TRUE(slotReadyForWorker(slot(), 26000 + UNAVAILABLE_RECHECK_MS));
    // Busy did not make the slot forget its unit: the same serial is still rechecked, where a port
    // reported Missing would have led to N.
    EXPECT_EQ(unitSession("ZR-00000001", "passed", 30000), KEY_RECHECK);
    EXPECT_EQ(slot().phase, SlotPhase::Done);
}

TEST_F(StationSlotsTest, UnitsPerHourCountAtLeastAMinute) {
    unitSession("ZR-00000001", "passed", 0, 0);
    unitSession("ZR-00000002", "not due", 0, 1);
    // Two units after 10 seconds would be 720 an hour. The elapsed time is taken as at least 60
    // seconds, which gives 2 * 60 = 120. A unit with nothing due counts like one that passed.
    EXPECT_DOUBLE_EQ(unitsPerHour(10000), 120.0);
    EXPECT_DOUBLE_EQ(unitsPerHour(3600000), 2.0);
}

}  // namespace

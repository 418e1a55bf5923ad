// What the station shows: the frame of a terminal fits 80 columns and
// carries each slot's unit, step, percent, time and result; a pipe gets one
// plain line per change; the summary names the units that did not pass.
// Slots with labels go by them; a passed unit's error lines are retries; a
// unit updated before says so, with the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "station/live_view.h"
#include "station/screen_text.h"
#include "station/slots.h"
#include "station/unit_memory.h"
#include "station/workers.h"
#include "unit/worker_events.h"

namespace {

// Four slots: one updating, one failed, one nothing due, one busy.
class StationViewTest : public ::testing::Test {
protected:
    // Builds the four slots by playing their sessions, not by setting fields, so the view is
    // tested on what the events really leave behind. The tests read two things from it: the slots,
    // for the frame and summary, and slotChanges, for the lines of a pipe. Times matter: each unit
    // answers at 1000, and its time is counted from there, not from the start of its session at 0.
    void SetUp() override {
        resetSlots(0);
        // Slots keep the order of this list, which is not alphabetical: the by-id port is last, as
        // stationSlots[3]. The references below are taken after this call, since matching can add
        // and drop slots.
        matchSlotsToPorts({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/serial/by-id/usb-Brixomet_ZR48_cradle-if00"}, 0);
        Slot& running = stationSlots[0];
        beginSession(running, 0);
        answerForUnit(running, identifiedEvent("ZR-12AB34CD", "3.1"), 1000);
        takeWorkerEvent(running, stepEvent("Phase-1"), 0);
        takeWorkerEvent(running, progressEvent(45), 0);

        // Two errors in one attempt, to show that they are gathered and joined. 32000 - 1000 gives
        // its time of 0:31.
        Slot& failed = stationSlots[1];
        beginSession(failed, 0);
        answerForUnit(failed, identifiedEvent("ZR-0000CAFE", "3.1"), 1000);
        takeWorkerEvent(failed, stepEvent("Phase-1"), 0);
        takeWorkerEvent(failed, progressEvent(12), 0);
        takeWorkerEvent(failed, errorEvent("ErrorCode_6"), 0);
        takeWorkerEvent(failed, errorEvent("Updata1 Error"), 0);
        takeWorkerEvent(failed, endEvent("failed", 5), 0);
        endSession(failed, 5, 32000);

        Slot& notDue = stationSlots[2];
        beginSession(notDue, 0);
        answerForUnit(notDue, identifiedEvent("ZR-0000BEEF", "3.2"), 1000);
        takeWorkerEvent(notDue, endEvent("not due", 0), 0);
        endSession(notDue, 0, 6000);

        // The port was held by another program, so no unit answered: this slot has no serial, no
        // versions and no time, and it counts nowhere in the totals.
        Slot& busy = stationSlots[3];
        beginSession(busy, 0);
        takeWorkerEvent(busy, busyEvent(busy.port), 500);
        endSession(busy, 3, 6000);
    }
};

TEST_F(StationViewTest, TheFrameFitsEightyColumnsAndShowsEverySlot) {
    std::vector<std::string> frame = viewFrame(62000, 80, true);
    for (const std::string& line : frame) {
        EXPECT_LE(textColumns(line), 79u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    ASSERT_EQ(frame.size(), 8u);
    EXPECT_EQ(frame[0], "ZR48 station: passed 0, failed 1, nothing due 1, running 1, 116.1 units/h");
    EXPECT_EQ(frame[1], "PORT      SERIAL      SW/BOOT STEP              %    TIME STATE");
    EXPECT_EQ(frame[2], "ttyUSB0   ZR-12AB34CD 3.1/1.3 Phase-1         45%    1:01 updating");
    EXPECT_EQ(frame[3], "ttyUSB1   ZR-0000CAFE 3.1/1.3 FAILED Phase-1  12%    0:31 done, remove the unit");
    EXPECT_EQ(frame[4], "ttyUSB2   ZR-0000BEEF 3.2/1.3 nothing due            0:05 done, remove the unit");
    // The by-path port's end tells it from the next cradle's.
    EXPECT_EQ(frame[5].substr(0, 12), "\xE2\x80\xA6" "dle-if00 ");
    EXPECT_EQ(frame[5].substr(60), "busy: another program");
    EXPECT_EQ(frame[6], "ttyUSB1 ZR-0000CAFE: ErrorCode_6; Updata1 Error");
    EXPECT_EQ(frame[7], "Ctrl+C: no new unit starts, the running ones finish.");

    // The last frame, drawn when the station has ended, says nothing of Ctrl+C.
    EXPECT_EQ(viewFrame(62000, 80, false).size(), 7u);
    // A narrower terminal cuts the lines rather than wrapping them.
    for (const std::string& line : viewFrame(62000, 40, true)) EXPECT_LE(textColumns(line), 39u) << line;
}

// A wider window: the port column takes the whole by-path name and the
// error line goes on to the window's edge.
TEST_F(StationViewTest, AWiderWindowGivesThePortColumnAndTheErrorLineItsWidth) {
    Slot& failed = stationSlots[1];
    failed.errors += "; " + std::string(60, 'x');
    const std::string path = "serial/by-id/usb-Brixomet_ZR48_cradle-if00";
    const std::vector<std::string> frame = viewFrame(62000, 120, false);
    ASSERT_EQ(frame.size(), 7u);
    for (const std::string& line : frame) EXPECT_LE(line.size(), 119u) << line;
    EXPECT_EQ(frame[1].substr(0, path.size() + 7), "PORT" + std::string(path.size() - 3, ' ') + "SERIAL");
    EXPECT_EQ(frame[3], "ttyUSB1" + std::string(path.size() - 6, ' ') +
                            "ZR-0000CAFE 3.1/1.3 FAILED Phase-1  12%    0:31 done, remove the unit");
    EXPECT_EQ(frame[5].substr(0, path.size() + 1), path + " ");
    EXPECT_EQ(frame[6], ("ttyUSB1 ZR-0000CAFE: " + failed.errors).substr(0, 119));
    EXPECT_GT(frame[6].size(), 79u);
}

TEST_F(StationViewTest, APipeGetsOnePlainLinePerChange) {
    std::vector<std::string> lines;
    // The changes were gathered in SetUp. The clock time is handed in as text, which keeps the
    // lines the same on every run. Progress shows full tens, 45 as "40%" and 12 as "10%"; errors
    // make no line of their own but wait for the result's line; and the long port name is not cut
    // here.
    for (const SlotChange& change : slotChanges) lines.push_back(changeLine(change, "09:15:02"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "09:15:02 ttyUSB0 ZR-12AB34CD found: software 3.1, bootloader 1.3",
                         "09:15:02 ttyUSB0 ZR-12AB34CD Phase-1",
                         "09:15:02 ttyUSB0 ZR-12AB34CD 40%",
                         "09:15:02 ttyUSB1 ZR-0000CAFE found: software 3.1, bootloader 1.3",
                         "09:15:02 ttyUSB1 ZR-0000CAFE Phase-1",
                         "09:15:02 ttyUSB1 ZR-0000CAFE 10%",
                         "09:15:02 ttyUSB1 ZR-0000CAFE FAILED in Phase-1 after 0:31: ErrorCode_6; Updata1 Error; "
                         "done, remove the unit",
                         "09:15:02 ttyUSB2 ZR-0000BEEF found: software 3.2, bootloader 1.3",
                         "09:15:02 ttyUSB2 ZR-0000BEEF nothing due after 0:05; done, remove the unit",
                         "09:15:02 serial/by-id/usb-Brixomet_ZR48_cradle-if00 busy: another program holds the port",
                     }));
}

TEST_F(StationViewTest, TheSummaryCountsAndNamesTheUnitsThatDidNotPass) {
    // 125000 ms is 2:05. The running unit and the busy port are left out of the 2 units, and the
    // unit with nothing due is counted but not named, since nothing went wrong with it.
    EXPECT_EQ(summaryLines(125000), (std::vector<std::string>{
                                        "ZR48 station: 2 units in 2:05: passed 0, failed 1, nothing due 1",
                                        "  ttyUSB1 ZR-0000CAFE: FAILED in Phase-1: ErrorCode_6; Updata1 Error",
                                    }));
}

// A unit that failed when asked again after its update had all of it: its
// row says so in full, without a percentage, and stays within 79 columns;
// when another unit answered in its cradle, the row says that.
TEST(StationViewVerification, AFailedVerificationShowsInFullInItsRow) {
    const struct {
        const char* name;
        const char* afterSerial;
        const char* error;
        const char* row;
    } cases[] = {
        {.name = "the unit's versions",
         .afterSerial = "ZR-0000F00D",
         .error = "Verification failed: software 3.3, bootloader 1.3",
         .row = "ttyUSB0   ZR-0000F00D 3.3/1.3 FAILED verification    1:35 done, remove the unit"},
        {.name = "another unit answered",
         .afterSerial = "ZR-0000BEEF",
         .error = "Verification failed: another unit answered: ZR-0000BEEF, software 3.2, bootloader 1.4",
         .row = "ttyUSB0   ZR-0000F00D 3.3/1.3 FAILED other unit      1:35 done, remove the unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetUnitMemory(false);
        resetSlots(0);
        matchSlotsToPorts({"/dev/ttyUSB0"}, 0);
        Slot& slot = stationSlots[0];
        beginSession(slot, 0);
        answerForUnit(slot, identifiedEvent("ZR-0000F00D", "3.3"), 1000);
        takeWorkerEvent(slot, stepEvent("Phase-3"), 0);
        takeWorkerEvent(slot, progressEvent(97), 0);
        takeWorkerEvent(slot, stepEvent("verification"), 0);
        takeWorkerEvent(slot, errorEvent(c.error), 0);
        WorkerEvent end = endEvent("failed", 5);
        end.afterSerial = c.afterSerial;
        takeWorkerEvent(slot, end, 0);
        endSession(slot, 5, 96000);
        const std::vector<std::string> frame = viewFrame(100000, 80, false);
        ASSERT_GE(frame.size(), 4u);
        EXPECT_EQ(frame[2], c.row);
        EXPECT_LE(frame[2].size(), 79u);
        EXPECT_EQ(frame[3], (std::string("ttyUSB0 ZR-0000F00D: ") + c.error).substr(0, 79));
    }
}

TEST(StationViewSlots, LabelsRetriesAndAUnitUpdatedBefore) {
    resetUnitMemory(false);
    resetSlots(0);
    // Labels go with the ports by their place in the list, and replace the port names in rows,
    // lines and the summary.
    matchSlotsToPorts({"/dev/ttyUSB0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"}, 0,
                      {"Cradle 1", "Cradle 2"});
    Slot& first = stationSlots[0];
    beginSession(first, 0);
    ASSERT_EQ(answerForUnit(first, identifiedEvent("ZR-00000011", "3.1"), 1000), KEY_YES);
    takeWorkerEvent(first, stepEvent("Phase-2"), 0);
    // An error in an attempt that still passes. It must not turn the result into a failure, but it
    // is kept and shown as a retry.
    takeWorkerEvent(first, errorEvent("ErrorCode_13"), 0);
    takeWorkerEvent(first, endEvent("passed", 0), 0);
    endSession(first, 0, 31000);
    // The unit taken out and put in the other cradle.
    Slot& second = stationSlots[1];
    beginSession(second, 40000);
    // N and not KEY_RECHECK: the unit has finished in the first slot, and this slot has not met it
    // before.
    ASSERT_EQ(answerForUnit(second, identifiedEvent("ZR-00000011", "3.2"), 41000), KEY_NO);
    takeWorkerEvent(second, endEvent("declined", 0), 0);
    endSession(second, 0, 43000);
    const std::string updatedAt = second.updatedAt;
    // The time can't be known beforehand, so its length is checked against a sample and the text
    // itself is reused in the lines expected below.
    ASSERT_EQ(updatedAt.size(), std::string("2026-12-16T13:04:53.123Z").size()) << updatedAt;

    const std::vector<std::string> frame = viewFrame(60000, 80, false);
    ASSERT_EQ(frame.size(), 6u);
    // One unit in 60 seconds gives 60.0. The declined unit is neither in the rate nor in the
    // counts of this line.
    EXPECT_EQ(frame[0], "ZR48 station: passed 1, failed 0, nothing due 0, running 0, 60.0 units/h");
    EXPECT_EQ(frame[2], "Cradle 1  ZR-00000011 3.1/1.3 passed                 0:30 done, remove the unit");
    // A declined unit had no attempt, so its time stays at 0:00, although its session ran on for 2
    // seconds after the answer.
    EXPECT_EQ(frame[3], "Cradle 2  ZR-00000011 3.2/1.3 declined               0:00 already updated");
    EXPECT_EQ(frame[4], "Cradle 1 ZR-00000011: retried: ErrorCode_13");
    EXPECT_EQ(frame[5], "Cradle 2 ZR-00000011: already updated " + updatedAt + ", answered N");

    std::vector<std::string> lines;
    for (const SlotChange& change : slotChanges) lines.push_back(changeLine(change, "09:15:02"));
    // The declined unit gets a single line: there is no "found" line for it, as nothing was
    // started.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "09:15:02 Cradle 1 ZR-00000011 found: software 3.1, bootloader 1.3",
                         "09:15:02 Cradle 1 ZR-00000011 Phase-2",
                         "09:15:02 Cradle 1 ZR-00000011 passed after 0:30: retried: ErrorCode_13; done, remove the unit",
                         "09:15:02 Cradle 2 ZR-00000011 already updated " + updatedAt + ": answered N; remove the unit",
                     }));
    // The unit was placed twice but updated once, so it is "1 unit". The count of units already
    // updated is added at the end; the summary of a run without any leaves it out.
    EXPECT_EQ(summaryLines(60000), (std::vector<std::string>{
                                       "ZR48 station: 1 unit in 1:00: passed 1, failed 0, nothing due 0, already updated 1",
                                   }));
    // The worker names the slot in its records, and takes its answer as a line.
    const std::vector<std::string> arguments = workerArguments(second.port, second.label, "unit.log");
    // Port and label travel as one argument, joined by "=". The port's name has colons of its own.
    EXPECT_EQ(arguments[1], "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0=Cradle 2");
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--station-worker"), arguments.end());
    EXPECT_EQ(answerLine(KEY_NO, second), "N already updated " + updatedAt + "\n");
    // The slot still holds the reason for its N, but a recheck is answered with the bare sign: the
    // reason belongs to N alone.
    EXPECT_EQ(answerLine(KEY_RECHECK, second), "-\n");
}

// A record that a worker could not write, of an attempt and of a placement
// answered N: on the row (within 79 columns, the reason before the path),
// the plain line and the summary, each counted.
TEST(StationViewSlots, RecordsNotWrittenAreShownAndCounted) {
    resetUnitMemory(false);
    resetSlots(0);
    matchSlotsToPorts({"/dev/ttyUSB0", "/dev/ttyUSB1"}, 0, {"Cradle 1", ""});
    const std::string ledger = "/srv/station/records/ledger.jsonl";
    Slot& first = stationSlots[0];
    beginSession(first, 0);
    ASSERT_EQ(answerForUnit(first, identifiedEvent("ZR-00000021", "3.1"), 1000), KEY_YES);
    takeWorkerEvent(first, stepEvent("Phase-2"), 0);
    takeWorkerEvent(first, unwrittenEvent("report", "reports/ZR-00000021_20261216T130453.123Z.json"), 0);
    takeWorkerEvent(first, unwrittenEvent("ended", ledger), 0);
    takeWorkerEvent(first, endEvent("passed", 0), 0);
    endSession(first, 0, 31000);
    // The unit put in the other cradle: answered N, and its ended line is lost too.
    Slot& second = stationSlots[1];
    beginSession(second, 40000);
    ASSERT_EQ(answerForUnit(second, identifiedEvent("ZR-00000021", "3.2"), 41000), KEY_NO);
    takeWorkerEvent(second, unwrittenEvent("ended", ledger), 0);
    takeWorkerEvent(second, endEvent("declined", 0), 0);
    endSession(second, 0, 43000);

    const std::string report = "report not written: No space left on device "
                               "(reports/ZR-00000021_20261216T130453.123Z.json)";
    const std::string ended = "ledger's ended line not written: No space left on device (" + ledger + ")";
    const std::vector<std::string> frame = viewFrame(60000, 80, false);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(frame[2], "Cradle 1  ZR-00000021 3.1/1.3 passed                 0:30 done, NOT RECORDED");
    EXPECT_EQ(frame[3], "ttyUSB1   ZR-00000021 3.2/1.3 declined               0:00 done, NOT RECORDED");
    EXPECT_EQ(frame[4], ("Cradle 1 ZR-00000021: " + report + "; " + ended).substr(0, 79));
    EXPECT_EQ(frame[5], ("ttyUSB1 ZR-00000021: " + ended).substr(0, 79));
    EXPECT_NE(frame[5].find("No space left on device"), std::string::npos);

    std::vector<std::string> lines;
    for (const SlotChange& change : slotChanges) lines.push_back(changeLine(change, "09:15:02"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "09:15:02 Cradle 1 ZR-00000021 passed after 0:30: " + report + "; " + ended +
                            "; done, remove the unit");
    EXPECT_EQ(lines[4], "09:15:02 ttyUSB1 ZR-00000021 not recorded: " + ended);
    EXPECT_EQ(summaryLines(60000),
              (std::vector<std::string>{
                  "ZR48 station: 1 unit in 1:00: passed 1, failed 0, nothing due 0, already updated 1, not recorded 2",
                  "  Cradle 1 ZR-00000021: passed: " + report + "; " + ended,
                  "  ttyUSB1 ZR-00000021: declined: " + ended,
              }));
}

// Labels of any length and script: the column grows to the longest as far as
// the window lets the state's words stay whole, counts a Chinese letter as
// two columns, and shows the end of a name that is longer still.
TEST(StationViewSlots, TheCradleColumnGrowsToTheLongestLabel) {
    const struct {
        const char* name;
        int columns;
        const char* label;
        const char* cell;   // the row's first columns, to the serial number
    } cases[] = {
        {.name = "a long label in a wide window",
         .columns = 100,
         .label = "Bench A left cradle 12",
         .cell = "Bench A left cradle 12 "},
        {.name = "a longer label than a wide window has room for",
         .columns = 100,
         .label = "Bench A left shelf, cradle 12 by the window",
         .cell = "\xE2\x80\xA6" "elf, cradle 12 by the window "},
        {.name = "a long label at 80 columns",
         .columns = 80,
         .label = "Bench A left cradle 12",
         .cell = "\xE2\x80\xA6" "radle 12 "},
        {.name = "a Chinese label",
         .columns = 100,
         .label = "\xE5\xB7\xA5\xE4\xBD\x8D 3",   // two wide letters and " 3": six columns
         .cell = "\xE5\xB7\xA5\xE4\xBD\x8D 3    "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetUnitMemory(false);
        resetSlots(0);
        matchSlotsToPorts({"/dev/ttyUSB0", "/dev/ttyUSB1"}, 0, {c.label, ""});
        Slot& slot = stationSlots[0];
        beginSession(slot, 0);
        answerForUnit(slot, identifiedEvent("ZR-00000031", "3.1"), 1000);
        takeWorkerEvent(slot, stepEvent("Phase-1"), 0);
        const std::vector<std::string> frame = viewFrame(30000, c.columns, true);
        ASSERT_GE(frame.size(), 4u);
        EXPECT_EQ(frame[2].substr(0, std::string(c.cell).size()), c.cell);
        EXPECT_EQ(frame[2].substr(std::string(c.cell).size(), 11), "ZR-00000031");
        EXPECT_TRUE(frame[2].size() >= 8 && frame[2].substr(frame[2].size() - 8) == "updating") << frame[2];
        // The title's columns stand over the row's.
        EXPECT_EQ(textColumns(frame[1].substr(0, frame[1].find("SERIAL"))), textColumns(c.cell));
        for (const std::string& line : frame) EXPECT_LE(textColumns(line), size_t(c.columns - 1)) << line;
    }
}

TEST(StationViewTime, ElapsedTimeReadsAsMinutesOrHours) {
    struct Case {
        int64_t ms;
        const char* text;
    } cases[] = {
        {.ms = 0, .text = "0:00"},        {.ms = 999, .text = "0:00"},       {.ms = 42000, .text = "0:42"},
        {.ms = 725000, .text = "12:05"},  {.ms = 3723000, .text = "1:02:03"}, {.ms = -5, .text = "0:00"},
    };
    // Parts of a second are dropped, so 999 ms is still 0:00. 725000 ms is 12 * 60 + 5 seconds;
    // 3723000 ms is 3600 + 2 * 60 + 3, and from an hour on the minutes get two digits. A negative
    // time is shown as 0:00.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(elapsedText(c.ms), c.text);
    }
}

}  // namespace

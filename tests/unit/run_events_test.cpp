// The event stream of --events: each line's fields, the stream the run
// record writes as steps begin and end and the console shows its lines, and
// the one word of a run's result.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dialogue/confirmation.h"
#include "dialogue/device_identification.h"
#include "link/protocol_codes.h"
#include "records/attempt.h"
#include "records/run_events.h"
#include "records/run_record.h"
#include "records/run_report.h"
#include "records/run_result.h"
#include "support/run_state.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// 2026-12-16T13:04:53.007Z
const WallTime SAMPLE_TIME = WallTime(std::chrono::milliseconds(1797426293007LL));

// The fields come in as ordered JSON because plain nlohmann::json sorts its keys, and the whole
// line is compared as text. The time is passed in, which keeps the expected line fixed and shows
// that 7 milliseconds are padded to 007. In the last case neither byte can start a UTF-8
// character, so each becomes a replacement character of its own.
TEST(EventLine, FormatOnTheFirstLineThenEventTimeAndFieldsInOrder) {
    struct Case {
        const char* name;
        bool withFormat;
        const char* event;
        nlohmann::ordered_json fields;
        std::string line;
    } cases[] = {
        {"first line", true, "step", {{"step", "search"}, {"state", "run"}},
         R"({"format":1,"event":"step","time":"2026-12-16T13:04:53.007Z","step":"search","state":"run"})"},
        {"later line", false, "progress", {{"percent", 45}},
         R"({"event":"progress","time":"2026-12-16T13:04:53.007Z","percent":45})"},
        {"null exit code", false, "end", {{"exitCode", nullptr}, {"result", "failed"}},
         R"({"event":"end","time":"2026-12-16T13:04:53.007Z","exitCode":null,"result":"failed"})"},
        {"quotes, control characters and non-ASCII escaped", false, "error", {{"text", "a \"b\"\t\xC3\xA9"}},
         R"({"event":"error","time":"2026-12-16T13:04:53.007Z","text":"a \"b\"\t\u00e9"})"},
        // Bytes that are no UTF-8 (a Big5 pair) must not stop the run: replaced.
        {"bytes that are no UTF-8", false, "error", {{"text", "\xA4\xA4"}},
         R"({"event":"error","time":"2026-12-16T13:04:53.007Z","text":"\ufffd\ufffd"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eventLine(c.event, c.fields, SAMPLE_TIME, c.withFormat), c.line);
    }
}

// The stream, the run record and the update plan are shared by the whole program, so they are
// reset on both sides of a test. Each test gets its own fixture object and with it a new directory
// for the stream file.
class EventStreamTest : public ::testing::Test {
protected:
    void SetUp() override { resetRunState(); }
    // Runs before dir_ is destroyed, so the state is reset while the directory of the stream file
    // still exists.
    void TearDown() override { resetRunState(); }

    // The stream's lines so far, each parsed; a line that is no JSON fails the test.
    std::vector<json> lines() const {
        // The file is read before TearDown resets the run, so the events must have reached the
        // file by the time the test asks for them.
        std::ifstream in(path());
        std::vector<json> parsed;
        std::string line;
        while (std::getline(in, line)) {
            // With false as the last argument a bad line gives a discarded value instead of an
            // exception. It is still added to the result, so the count matches the lines in the
            // file.
            json value = json::parse(line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << line;
            parsed.push_back(value);
        }
        return parsed;
    }
    std::string path() const { return dir_.path() + "/events.jsonl"; }
    static void show(const std::string& text) { captureConsole(text.data(), text.size()); }

    TempDir dir_;
};

// Plays a run by hand in the order a real one would take: the stream is opened first, then steps
// begin and end, and console text is fed in between. The expected table holds the events in file
// order, so a missing, extra or misplaced event fails the test.
TEST_F(EventStreamTest, RunRecordWritesStepsIdentityProgressErrorsAndEnd) {
    std::string error;
    ASSERT_TRUE(openEventStream(path(), error)) << error;
    beginAttempt();
    // The identified event names this port and the attempt begun above, so both must be in place
    // before the identification step ends.
    runRecord.port = "/dev/ttyUSB3";
    beginStep(RunStep::Search);
    endStep(StepStatus::Ok);
    beginStep(RunStep::Identification);
    // Filled in before the step ends, because the identified event follows the step's "ok" line.
    // The serial number is written as eight hex digits with its leading zeros, 0x0012AB3C as
    // ZR-0012AB3C, and {1, 12} as "1.12".
    deviceInfo = {0x0012AB3C, {3, 1}, {1, 12}, ProtocolVariant::Variant1};
    endStep(StepStatus::Ok);
    // A skipped step gives a single "skipped" line, without a "run" line before it.
    enterSkippedStep(RunStep::Phase2);
    endStep(StepStatus::Skipped);
    beginStep(RunStep::Phase1);
    show("Updated 0%\nUpdata 6%\nUpdated 6%\n");   // the same percentage again: no event
    show("Updated 5%\nUpdated 12.5%\nUpdate 13%\n");   // lower, not an integer, not a progress line
    show("Updated 18%\nErrorCode_13\nErrorCode_5");     // the last line without its end
    // The halt closes the step still running as failed. The unfinished ErrorCode_5 line must come
    // out ahead of that, although no newline ever ended it.
    recordHalt();
    // NO_EXIT_CODE becomes a JSON null, not a number.
    emitEndEvent(NO_EXIT_CODE);

    struct Expected {
        const char* event;
        json fields;
    } expected[] = {
        {"step", {{"step", "search"}, {"state", "run"}}},
        {"step", {{"step", "search"}, {"state", "ok"}}},
        {"step", {{"step", "identification"}, {"state", "run"}}},
        {"step", {{"step", "identification"}, {"state", "ok"}}},
        {"identified",
         {{"serial", "ZR-0012AB3C"}, {"software", "3.1"}, {"bootloader", "1.12"}, {"variant", 1},
          {"port", "/dev/ttyUSB3"}, {"attempt", attemptId()}}},
        {"step", {{"step", "Phase-2"}, {"state", "skipped"}}},
        {"step", {{"step", "Phase-1"}, {"state", "run"}}},
        {"progress", {{"percent", 0}}},
        {"progress", {{"percent", 6}}},
        {"progress", {{"percent", 18}}},
        {"error", {{"text", "ErrorCode_13"}}},
        {"error", {{"text", "ErrorCode_5"}}},
        {"step", {{"step", "Phase-1"}, {"state", "failed"}}},
        {"end", {{"exitCode", nullptr}, {"result", "failed"}}},
    };
    std::vector<json> written = lines();
    // Stops the test on a different count, because the loop uses the same index for both lists.
    ASSERT_EQ(written.size(), std::size(expected));
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + written[i].dump());
        json line = written[i];
        // A missing "format" reads as 0, so this checks both that the first line has it and that
        // later lines do not.
        EXPECT_EQ(line.value("format", 0), i == 0 ? 1 : 0);
        EXPECT_EQ(line["event"], expected[i].event);
        std::string time = line["time"];
        // The real clock is used here, so the shape alone is checked: 24 characters with the point
        // before three digits of milliseconds and a Z.
        EXPECT_EQ(time.size(), 24u);
        EXPECT_EQ(time.substr(time.size() - 5, 1), ".");
        EXPECT_EQ(time.back(), 'Z');
        // The fields common to all events are taken out, so the rest must equal the expected
        // fields exactly and an unexpected extra field fails.
        line.erase("format");
        line.erase("event");
        line.erase("time");
        EXPECT_EQ(line, expected[i].fields);
    }
}

TEST_F(EventStreamTest, WithoutAStreamNothingIsWrittenAndAFileThatCannotBeCreatedIsRefused) {
    // No stream is open yet: these two calls must do nothing, and the single line counted at the
    // end shows that they left nothing to be written later.
    beginStep(RunStep::Search);
    emitEndEvent(0);
    std::string error;
    // The parent directory does not exist, so the file cannot be created. The refusal must not
    // prevent the next open from succeeding.
    EXPECT_FALSE(openEventStream(dir_.path() + "/missing/events.jsonl", error));
    EXPECT_EQ(error, "No such file or directory");
    ASSERT_TRUE(openEventStream(path(), error));
    emitEndEvent(3);
    std::vector<json> written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["format"], 1);
    EXPECT_EQ(written[0]["exitCode"], 3);
    EXPECT_EQ(written[0]["result"], "not found");
}

// Several endings differ in one detail. With NAK and no authentication, the update flags separate
// "declined" from "not due". The silent case has the same plan as the up-to-date one, and its
// failed steps alone make it "failed". A halt is "not found" if the search failed, but "failed" if
// a later phase did.
TEST_F(EventStreamTest, ResultNamesHowTheRunEnded) {
    struct Case {
        const char* name;
        StepStatus search, identification, confirmation, authentication, phase1;
        bool halted, software, bootloader;
        uint8_t answer;
        const char* result;
    } cases[] = {
        {"no device", StepStatus::Failed, StepStatus::NotRun, StepStatus::NotRun, StepStatus::NotRun,
         StepStatus::NotRun, true, false, false, 0, "not found"},
        {"updated", StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, false, true,
         false, ACK, "passed"},
        {"up to date", StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, StepStatus::NotRun, StepStatus::NotRun,
         false, false, false, NAK, "not due"},
        {"answered N", StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, StepStatus::NotRun, StepStatus::NotRun,
         false, true, true, NAK, "declined"},
        {"answered E", StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, StepStatus::NotRun, StepStatus::NotRun,
         false, false, true, 0x00, "declined"},
        {"authentication refused", StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, StepStatus::Failed,
         StepStatus::NotRun, false, true, true, ACK, "failed"},
        {"silent before the answer, read as up to date", StepStatus::Ok, StepStatus::Failed, StepStatus::Failed,
         StepStatus::NotRun, StepStatus::NotRun, false, false, false, NAK, "failed"},
        {"phase halted", StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, StepStatus::Ok, StepStatus::Failed, true,
         true, false, ACK, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is cleared for each case, since just five of its steps are set below. The
        // plan fields are all assigned again further down.
        resetRunRecord();
        runRecord.status[size_t(RunStep::Search)] = c.search;
        runRecord.status[size_t(RunStep::Identification)] = c.identification;
        runRecord.status[size_t(RunStep::Confirmation)] = c.confirmation;
        runRecord.status[size_t(RunStep::Authentication)] = c.authentication;
        runRecord.status[size_t(RunStep::Phase1)] = c.phase1;
        runRecord.halted = c.halted;
        updatePlan.updateSoftware = c.software;
        updatePlan.updateBootloader = c.bootloader;
        updatePlan.userChoice = c.answer;
        EXPECT_STREQ(runResult(), c.result);
    }
}

}  // namespace

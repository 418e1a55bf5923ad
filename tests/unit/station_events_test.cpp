// A worker's event lines as the station reads them: every kind of format 1,
// and lines of the wrong shape, which read as nothing rather than as a
// wrong event.
#include <gtest/gtest.h>

#include <string>

#include "station/worker_events.h"

namespace {

// Gives each kind one well-formed line and compares the fields that belong to that kind. All but
// the first line carry the time "t", so a time that is no real timestamp must not keep a line from
// being read as its kind.
TEST(StationEvents, EachKindReadsItsFields) {
    WorkerEvent identified = readWorkerEvent(
        R"({"event":"identified","time":"2025-03-14T09:15:02.123Z","format":1,"serial":"ZR-12AB34CD","software":"3.1","bootloader":"1.3","variant":2})");
    EXPECT_EQ(identified.kind, EventKind::Identified);
    EXPECT_EQ(identified.serial, "ZR-12AB34CD");
    EXPECT_EQ(identified.software, "3.1");
    EXPECT_EQ(identified.bootloader, "1.3");
    EXPECT_EQ(identified.variant, 2);

    WorkerEvent step = readWorkerEvent(R"({"event":"step","time":"t","step":"Phase-1","state":"failed"})");
    EXPECT_EQ(step.kind, EventKind::Step);
    EXPECT_EQ(step.step, "Phase-1");
    EXPECT_EQ(step.state, "failed");

    WorkerEvent progress = readWorkerEvent(R"({"event":"progress","time":"t","percent":45})");
    EXPECT_EQ(progress.kind, EventKind::Progress);
    EXPECT_EQ(progress.percent, 45);

    // The text has to come through unchanged, including the mixed case of "1A,2b".
    WorkerEvent error = readWorkerEvent(R"({"event":"error","time":"t","text":"ErrorCode_18,1A,2b"})");
    EXPECT_EQ(error.kind, EventKind::Error);
    EXPECT_EQ(error.text, "ErrorCode_18,1A,2b");

    // The JSON key "state" lands in portState here, while a step event's "state" lands in state. A
    // reader that filled one field for both kinds would fail one of the two checks.
    WorkerEvent port = readWorkerEvent(R"({"event":"port","time":"t","port":"COM3","state":"busy"})");
    EXPECT_EQ(port.kind, EventKind::Port);
    EXPECT_EQ(port.port, "COM3");
    EXPECT_EQ(port.portState, "busy");

    WorkerEvent unwritten = readWorkerEvent(
        R"({"event":"unwritten","time":"t","record":"ended","path":"ledger.jsonl","reason":"No space left on device"})");
    EXPECT_EQ(unwritten.kind, EventKind::Unwritten);
    EXPECT_EQ(unwritten.record, "ended");
    EXPECT_EQ(unwritten.path, "ledger.jsonl");
    EXPECT_EQ(unwritten.reason, "No space left on device");

    WorkerEvent end = readWorkerEvent(R"({"event":"end","time":"t","exitCode":5,"result":"failed"})");
    EXPECT_EQ(end.kind, EventKind::End);
    EXPECT_EQ(end.exitCode, 5);
    EXPECT_EQ(end.result, "failed");
}

// A line counts as a whole or not at all: one missing, cut off or wrongly typed field turns the
// entire event into Unknown. The percent "45" in quotes is not converted to a number, and the
// serial 12 is not converted to text.
TEST(StationEvents, LinesOfTheWrongShapeReadAsUnknown) {
    struct Case {
        const char* name;
        const char* line;
    } cases[] = {
        {.name = "console text", .line = "Search ZR48......"},
        {.name = "cut short", .line = R"({"event":"end","exitCode":0,"res)"},
        {.name = "an array", .line = R"(["event","end"])"},
        {.name = "no event name", .line = R"({"exitCode":0,"result":"passed"})"},
        {.name = "an event of another kind", .line = R"({"event":"hello","serial":"ZR-1"})"},
        {.name = "a number as text", .line = R"({"event":"progress","percent":"45"})"},
        {.name = "a serial as a number", .line = R"({"event":"identified","serial":12,"software":"3.1","bootloader":"1.3"})"},
        {.name = "an end without its result", .line = R"({"event":"end","exitCode":0})"},
        {.name = "an unwritten record without its reason", .line = R"({"event":"unwritten","record":"ended","path":"l"})"},
        {.name = "empty", .line = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerEvent event = readWorkerEvent(c.line);
        EXPECT_EQ(event.kind, EventKind::Unknown);
        // Both fields stay empty even where the line holds a readable value. The "hello" line
        // carries the serial "ZR-1" and the line with no event name carries the result "passed",
        // and neither may leak into an event that is Unknown.
        EXPECT_EQ(event.serial, "");
        EXPECT_EQ(event.result, "");
    }
}

}  // namespace

// The ledger of --records: its two lines field by field, the attempt's id,
// the locked append, and --history read from a ledger's text.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "dialogue/confirmation.h"
#include "dialogue/device_identification.h"
#include "link/protocol_codes.h"
#include "package/firmware_package.h"
#include "platform/platform.h"
#include "records/attempt.h"
#include "records/attempt_history.h"
#include "records/exit_codes.h"
#include "records/ledger.h"
#include "records/ledger_reading.h"
#include "records/program_identity.h"
#include "records/run_record.h"
#include "records/run_report.h"
#include "support/run_state.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Fills the global run state as a run would leave it, has the ledger functions turn it into JSON
// lines, and checks those lines in memory and in a file. The records take the attempt from that
// shared state and not from arguments, so beginAttempt and the state have to come before them, and
// openLedger before anything is appended. The history tests go the other way: they hand historyOf
// a ledger's text and compare the lines it makes, with no file or run state involved.
std::string readText(const std::string& path) {
    // Binary mode keeps the line ends as they were written. A file that cannot be opened gives an
    // empty string, just as an empty one does.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LedgerTest : public ::testing::Test {
protected:
    // The run state is global and outlives a test, so it is reset on both sides: for this test,
    // and for whichever runs next in the same process.
    void SetUp() override { resetRunState(); }
    void TearDown() override { resetRunState(); }

    // A unit identified on COM7 that was updated: Phase-3 failed with its error line.
    static void failedBootloaderUpdate() {
        // Starts a new attempt, so that a second call within one test gets an id of its own. The
        // assignments below then replace what an earlier attempt left in the same fields, such as
        // a failed search.
        beginAttempt();
        runRecord.port = "COM7";
        // The serial shows as ZR-48A0175C, with software 3.3 and bootloader 1.3. Against a package
        // of software 3.2 and bootloader 1.4 only the bootloader is behind, which agrees with the
        // plan set next.
        deviceInfo = {0x48A0175C, {3, 3}, {1, 3}, ProtocolVariant::Variant2};
        // Set by position: software not due, bootloader due, no engineering mode, and the ACK that
        // the ended record shows as the answer "yes".
        updatePlan = {false, true, false, ACK};
        for (RunStep step : {RunStep::Search, RunStep::Identification, RunStep::Confirmation, RunStep::Authentication})
            runRecord.status[size_t(step)] = StepStatus::Ok;
        runRecord.status[size_t(RunStep::Phase1)] = StepStatus::Skipped;
        runRecord.status[size_t(RunStep::Phase2)] = StepStatus::Skipped;
        runRecord.status[size_t(RunStep::Phase3)] = StepStatus::Failed;
        // The errors are kept per step here, while the ended record lists them in one flat array.
        runRecord.errors[size_t(RunStep::Phase3)] = {"ErrorCode_10", "Updata Error,Updata3 Error"};
        runRecord.halted = true;
    }

    // gtest builds a new fixture object for each test, so no test shares this member with another.
    TempDir dir_;
};

TEST_F(LedgerTest, StartedAndEndedLinesHoldTheAttemptFieldByField) {
    std::string error;
    ASSERT_TRUE(openLedger(dir_.path() + "/ledger.jsonl", "Anna Berg", error)) << error;
    failedBootloaderUpdate();
    // The versions are written out, so a package with other versions needs them changed here; only
    // the hash follows the package by itself.
    const json package = {{"software", "3.2"}, {"bootloader", "1.4"}, {"language", "English"},
                          {"sha256", packageSha256()}};
    const json before = {{"software", "3.3"}, {"bootloader", "1.3"}, {"variant", 2}};
    const std::string start = utcTimeText(attemptStart());

    json started = json::parse(ledgerLine(startedRecord()));
    // JSON objects compare by content and not by key order, so a missing, changed or additional
    // field fails the test.
    EXPECT_EQ(started, (json{{"record", "started"}, {"attempt", attemptId()}, {"serial", "ZR-48A0175C"},
                             {"port", "COM7"}, {"host", attemptHost()}, {"operator", "Anna Berg"},
                             {"start", start}, {"before", before}, {"package", package}}));

    const WallTime end = attemptStart() + std::chrono::milliseconds(8085);
    json ended = json::parse(ledgerLine(endedRecord(EXIT_UPDATE_FAILED, end)));
    // The duration is only checked for not being negative, then removed so that the rest can be
    // compared as one whole object.
    EXPECT_GE(ended["durationSeconds"].get<double>(), 0.0);
    ended.erase("durationSeconds");
    EXPECT_EQ(ended, (json{{"record", "ended"}, {"attempt", attemptId()}, {"serial", "ZR-48A0175C"},
                           {"port", "COM7"}, {"host", attemptHost()}, {"operator", "Anna Berg"},
                           {"start", start}, {"end", utcTimeText(end)}, {"result", "failed"},
                           {"exitCode", 5}, {"before", before}, {"package", package},
                           {"due", {{"software", false}, {"bootloader", true}}}, {"answer", "yes"},
                           {"steps", {{"search", "ok"}, {"identification", "ok"}, {"confirmation", "ok"},
                                      {"authentication", "ok"}, {"Phase-1", "skipped"}, {"Phase-2", "skipped"},
                                      {"Phase-3", "failed"}}},
                           {"errors", {"ErrorCode_10", "Updata Error,Updata3 Error"}},
                           {"programVersion", programVersion()}, {"build", buildCommit()}}));
    // One line each, ASCII, the line end last.
    const std::string line = ledgerLine(endedRecord(NO_EXIT_CODE, end));
    // The first line break found is also the last character, so the record cannot spread over two
    // lines, which a reader going line by line depends on.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // A run without an exit code keeps the field and sets it to null, so it cannot be mistaken for
    // exit code 0.
    EXPECT_TRUE(json::parse(line)["exitCode"].is_null());
    // SHA-256 gives 32 bytes, which are 64 hex digits.
    EXPECT_EQ(std::string(packageSha256()).size(), 64u);
}

TEST_F(LedgerTest, OnlyAnIdentifiedUnitGetsALineAndWithoutOperatorThereIsNone) {
    const std::string path = dir_.path() + "/ledger.jsonl";
    std::string error;
    ASSERT_TRUE(openLedger(path, "", error)) << error;
    beginAttempt();
    runRecord.status[size_t(RunStep::Search)] = StepStatus::Failed;
    // Having nothing to record is not an error: the call succeeds although it appends no line.
    ASSERT_TRUE(recordAttemptEnded(EXIT_DEVICE_NOT_FOUND, error));
    EXPECT_EQ(readText(path), "") << "a run that found no unit";

    // The same open ledger now gets an attempt with an identified unit, so the two lines read
    // below can only come from this one.
    failedBootloaderUpdate();
    ASSERT_TRUE(recordAttemptStarted(error)) << error;
    ASSERT_TRUE(recordAttemptEnded(EXIT_UPDATE_FAILED, error)) << error;
    std::istringstream lines(readText(path));
    std::string first, second, more;
    ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, more));
    EXPECT_EQ(json::parse(first)["record"], "started");
    EXPECT_EQ(json::parse(second)["record"], "ended");
    // An empty operator leaves the field out altogether instead of storing an empty string.
    EXPECT_FALSE(json::parse(second).contains("operator"));
    // The shared id is what lets a reader pair the two lines, even with other attempts' lines in
    // between.
    EXPECT_EQ(json::parse(first)["attempt"], json::parse(second)["attempt"]);
}

TEST_F(LedgerTest, LedgerThatCannotBeAppendedToIsRefused) {
    std::string error;
    // The parent folder does not exist, and opening the ledger does not create it. A refused
    // ledger must also leave ledgerKept false.
    EXPECT_FALSE(openLedger(dir_.path() + "/missing/ledger.jsonl", "", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ledgerKept());
    // A folder is no ledger either.
    EXPECT_FALSE(openLedger(dir_.path(), "", error));
    EXPECT_FALSE(ledgerKept());
}

TEST_F(LedgerTest, AttemptIdsDifferFromRunToRun) {
    std::set<std::string> ids;
    // Host and process id are the same in all 200 rounds, so the rest of the id has to tell the
    // attempts apart, even when they start in quick succession.
    for (int i = 0; i < 200; ++i) {
        beginAttempt();
        ids.insert(attemptId());
    }
    EXPECT_EQ(ids.size(), 200u);
    // The id starts with the host name, or with the word "host" where the name is empty, so it
    // never begins with a bare dash.
    EXPECT_EQ(attemptId().find(attemptHost().empty() ? "host-" : attemptHost() + "-"), 0u) << attemptId();
    // The dashes on both sides make this match the whole number: process 123 is not found inside
    // 1234.
    EXPECT_NE(attemptId().find("-" + std::to_string(platformProcessId()) + "-"), std::string::npos) << attemptId();
}

// The short forms that the station page's search takes, as --history and
// the API take them.
TEST(AttemptHistory, SerialAsShownTakesEitherCaseWithOrWithoutPrefix) {
    struct Case {
        const char* given;
        const char* shown;
    } cases[] = {
        {"ZR-12AB34CD", "ZR-12AB34CD"}, {"zr-12ab34cd", "ZR-12AB34CD"}, {"12ab34cd", "ZR-12AB34CD"},
        {"ZR12AB34CD", "ZR-12AB34CD"},  {" zr-e1 ", "ZR-000000E1"},     {"e1", "ZR-000000E1"},
        {"ZR-12AB34C", "ZR-012AB34C"},  {"ZR-12AB34CDE", ""},            {"ZR-12AB34CG", ""},
        {"", ""},                       {"ZR-", ""},                     {"ZR--E1", ""},
        {"E 1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(serialAsShown(c.given), c.shown);
    }
}

TEST(AttemptHistory, OneLinePerAttemptOldestFirstAndAStartWithoutEndIsInterrupted) {
    const std::string ledger =
        // Ended before the earlier attempt's lines were appended: sorted by start.
        R"({"record":"ended","attempt":"b","serial":"ZR-0000000A","port":"COM4","host":"h","start":"2026-12-16T10:00:05.000Z","result":"not due","exitCode":0,"before":{"software":"3.3","bootloader":"1.4"},"errors":[]})"
        "\n"
        R"({"record":"started","attempt":"a","serial":"ZR-0000000A","port":"COM3","host":"h","operator":"anna","start":"2026-12-16T10:00:01.000Z","before":{"software":"3.1","bootloader":"1.3"}})"
        "\n"
        R"({"record":"ended","attempt":"c","serial":"ZR-0000000B","port":"COM3","start":"2026-12-16T10:00:02.000Z","result":"passed","exitCode":0})"
        "\n"
        R"({"record":"started","attempt":"d","serial":"ZR-0000000A","port":"COM3","start":"2026-12-16T11:00:00.000Z","before":{"software":"3.1","bootloader":"1.3"}})"
        "\n"
        R"({"record":"ended","attempt":"d","serial":"ZR-0000000A","port":"COM3","start":"2026-12-16T11:00:00.000Z","result":"failed","exitCode":5,"before":{"software":"3.1","bootloader":"1.3"},"errors":["ErrorCode_10","Updata3 Error"]})"
        "\n"
        // A line cut short (a disk that filled up) names the unit: reported, not read.
        R"({"record":"ended","attempt":"e","serial":"ZR-0000000A","po)"
        "\n";
    std::istringstream ledgerA(ledger), ledgerC(ledger);
    HistoryLines history = historyOf("ZR-0000000A", ledgerA);
    EXPECT_EQ(history.attempts,
              (std::vector<std::string>{
                  "2026-12-16T10:00:01.000Z  interrupted  exit -  port COM3  had software 3.1 bootloader 1.3  "
                  "operator anna  attempt a",
                  "2026-12-16T10:00:05.000Z  not due      exit 0  port COM4  had software 3.3 bootloader 1.4  "
                  "attempt b",
                  "2026-12-16T11:00:00.000Z  failed       exit 5  port COM3  had software 3.1 bootloader 1.3  "
                  "error: Updata3 Error  attempt d",
              }));
    EXPECT_EQ(history.unreadable, std::vector<size_t>{6});
    EXPECT_TRUE(historyOf("ZR-0000000C", ledgerC).attempts.empty());
}

// What an older program left: a line cut short with the next record glued
// to it. The cut part is told; the whole record after it is read, as is
// every line after; a last line without its end is read when it is whole.
TEST(LedgerReading, BrokenLinesAreToldAndNoWholeRecordAfterThemIsLost) {
    const std::string a = R"({"record":"ended","attempt":"a","serial":"ZR-0000000A","errors":["{\"record\":"]})";
    const std::string b = R"({"record":"started","attempt":"b","serial":"ZR-0000000B"})";
    const std::string c = R"({"record":"ended","attempt":"c","serial":"ZR-0000000A"})";
    const std::string cutOfA = R"({"record":"ended","attempt":"x","serial":"ZR-0000000A","po)";
    struct Case {
        const char* name;
        std::string text;
        std::string only;
        std::vector<std::string> attempts;
        std::vector<size_t> broken;
    } cases[] = {
        {"whole lines", a + "\n" + b + "\n", "", {"a", "b"}, {}},
        {"a cut line between whole ones", a + "\n" + cutOfA + "\n" + b + "\n", "", {"a", "b"}, {2}},
        {"a record glued to a cut one", a + "\n" + cutOfA + b + "\n" + c + "\n", "", {"a", "b", "c"}, {2}},
        {"two cut ones, then a record", cutOfA + cutOfA + c + "\n", "", {"c"}, {1}},
        {"the last line cut", a + "\n" + cutOfA, "", {"a"}, {2}},
        {"the last line whole without its end", a + "\n" + c, "", {"a", "c"}, {}},
        {"no record at all, an empty line", "not a ledger\n\n", "", {}, {1}},
        {"one unit's: another's whole line unread", a + "\n" + b + "\n" + c + "\n", "ZR-0000000A", {"a", "c"}, {}},
        {"one unit's: a cut line of no unit told", a + "\n" + R"({"record":"ended","att)" + "\n", "ZR-0000000A", {"a"},
         {2}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const LedgerReading reading = readLedgerText(row.text, row.only);
        std::vector<std::string> attempts;
        for (const json& record : reading.records) attempts.push_back(record["attempt"]);
        EXPECT_EQ(attempts, row.attempts);
        EXPECT_EQ(reading.brokenLines, row.broken);
    }
}

// The quick reader of fields (the station's index, the export's first pass)
// takes from every line what the JSON parser takes: the same records, the
// same fields, the same broken lines. Lines as this program writes them are
// read without the parser; the others go to it.
TEST(LedgerReading, TheQuickReaderTakesWhatTheParserTakes) {
    const std::string sha(64, 'a');
    const std::string written = R"({"record":"ended","attempt":"a","serial":"ZR-0000000A","port":"COM3","start":"2026-12-16T10:00:00.000Z","end":"2026-12-16T10:02:00.000Z","durationSeconds":120.5,"result":"passed","exitCode":0,"before":{"software":"3.1","variant":2},"package":{"software":"3.2","sha256":")" +
                                sha + R"("},"answer":null,"verified":true,"errors":["a \"quoted\" \\ line\n","\u00e9"]})";
    struct Case {
        const char* name;
        std::string line;
        bool quick;   // read without the parser
    } cases[] = {
        {"as this program writes it", written, true},
        {"spaces, tabs and other key orders", " { \"serial\" : \"ZR-0000000B\",\t\"record\":\"started\" , \"package\" : { \"sha256\" : \"" + sha + "\" } } ", true},
        {"an escape in a field read", R"({"record":"ended","serial":"ZR-0000000\u0041","result":"passed"})", false},
        {"an escape in a key", R"({"record":"ended","ser\u0069al":"ZR-0000000A"})", false},
        {"a key written twice", R"({"record":"ended","serial":"ZR-0000000A","serial":"ZR-0000000B"})", true},
        {"the package written twice", R"({"record":"ended","package":{"sha256":"x"},"package":{"software":"3.2"}})", true},
        {"a field that is no string", R"({"record":"ended","serial":7,"result":null})", false},
        {"record that is no string", R"({"record":1,"serial":"ZR-0000000A"})", false},
        {"no record", R"({"serial":"ZR-0000000A","result":"passed"})", false},
        {"a surrogate pair", R"({"record":"ended","x":"\ud83d\ude00"})", false},
        {"a lone surrogate", R"({"record":"ended","x":"\udc00"})", false},
        {"a number too big", R"({"record":"ended","x":1e400})", false},
        {"a number with an exponent", R"({"record":"ended","x":-1.5E3})", false},
        {"a number begun with 0", R"({"record":"ended","x":01})", false},
        {"numbers", R"({"record":"ended","x":[-0,0.25,123456789012345678901234567890]})", true},
        {"something after the record", R"({"record":"ended"} x)", false},
        {"a raw tab in a string", "{\"record\":\"ended\",\"x\":\"a\tb\"}", false},
        {"letters beyond ASCII", "{\"record\":\"ended\",\"operator\":\"Zo\xC3\xAB\"}", false},
        {"bytes that are no UTF-8", "{\"record\":\"ended\",\"operator\":\"Zo\xFF\"}", false},
        {"a record glued to a cut line", R"({"record":"started","serial":"ZR-0000000A","po)" + written, false},
        {"cut short", written.substr(0, 120), false},
        {"literals", R"({"record":"ended","a":true,"b":false,"c":null,"d":{},"e":[]})", true},
        {"truncated literal", R"({"record":"ended","a":tru})", false},
        {"an array at the top", R"([{"record":"ended"}])", false},
    };
    using Fields = std::vector<std::string>;
    auto fieldsOf = [](const RecordFields& f, const RecordPlace& place) {
        return Fields{std::string(f.record), std::string(f.serial), std::string(f.start), std::string(f.result),
                      std::string(f.end), std::string(f.packageSha), std::to_string(place.offset)};
    };
    auto text = [](const json& record, const char* name) {
        return record.contains(name) && record[name].is_string() ? record[name].get<std::string>() : std::string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LedgerLine line{c.line, 1000, 1};
        std::vector<Fields> quick, parsed;
        bool readQuickly = false;
        const bool quickWhole = takeLineFields(line, [&](const RecordFields& f, const RecordPlace& place) {
            quick.push_back(fieldsOf(f, place));
            readQuickly = f.parsed == nullptr;
        });
        const bool parsedWhole = takeLineRecords(line, "", [&](json& record, const RecordPlace& place) {
            const json package = record.contains("package") && record["package"].is_object() ? record["package"] : json();
            parsed.push_back({text(record, "record"), text(record, "serial"), text(record, "start"),
                              text(record, "result"), text(record, "end"), package.is_null() ? "" : text(package, "sha256"),
                              std::to_string(place.offset)});
        });
        EXPECT_EQ(quickWhole, parsedWhole);
        EXPECT_EQ(quick, parsed);
        EXPECT_EQ(readQuickly, c.quick);
    }
}

}  // namespace

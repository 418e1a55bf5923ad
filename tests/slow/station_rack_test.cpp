// The station with whole updates: four units and an empty cradle on a pipe
// and on a terminal, a unit left in its cradle after it passed, a unit that
// passed coming back (re-enumerated, power-cycled, in another cradle, to a
// later station on the same ledger), and Ctrl+C while a unit is in its
// transfer. Each updated unit takes about half a
// minute (the protocol's own waits), so these run with the slow tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

constexpr int RACK_LIMIT_MS = 180000;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two units that pass, one that fails Phase-1, one with nothing due, and a
// cradle that nobody answers in.
class FourUnitRackTest : public ::testing::Test {
protected:
    void runRack(bool terminal) {
        rack_ = std::make_unique<StationRack>(dir_.path());
        const std::vector<std::string> ports = {
            rack_->addUnit(unitDue("0x000000A1")), rack_->addUnit(unitDue("0x000000A2")),
            rack_->addUnit(unitFailingPhase1("0x000000A3")), rack_->addUnit(unitNotDue("0x000000A4")),
            rack_->addEmptyPort()};
        std::vector<std::string> arguments = {"--max-units", "4", "--records", "ledger.jsonl", "--report-dir",
                                              "reports", "--operator", "anna"};
        for (const std::string& port : ports) {
            ASSERT_FALSE(port.empty());
            arguments.insert(arguments.end(), {"--port", port});
        }
        // The units that finish first are asked their serial number again
        // and again while the others update.
        rack_->startStation(arguments, terminal, {{"ZR48_RECHECK_MS", "1000"}});
        ASSERT_TRUE(waitForExit(rack_->station, RACK_LIMIT_MS)) << rack_->station.output;
        reports_ = rack_->endUnits();
    }

    // Each unit was answered Y once at most: the due ones once, the others never.
    void expectEachUnitUpdatedOnce() {
        ASSERT_EQ(reports_.size(), 4u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("unit " + std::to_string(i + 1));
            ASSERT_FALSE(answersOf(reports_[i]).empty());
            EXPECT_EQ(answersOf(reports_[i])[0], "AA");
            EXPECT_EQ(updatesIn(reports_[i]), 1);
        }
        EXPECT_EQ(updatesIn(reports_[3]), 0);
    }

    // The ledger, field by field: each due unit started and ended once, and
    // the unit with nothing due ended once with its first session; the
    // sessions that only asked a finished unit its serial number left nothing.
    void expectLedger() {
        std::map<std::string, std::vector<nlohmann::json>> lines;
        for (const std::string& line : linesOf(readWholeFile(dir_.path() + "/ledger.jsonl"))) {
            nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(record.is_object()) << line;
            lines[record["serial"].get<std::string>()].push_back(record);
        }
        struct Expected {
            const char* serial;
            const char* result;
            int exitCode;
            const char* answer;
            const char* phase1;
            const char* phase2;
            const char* phase3;
            bool errors;
        } units[] = {
            {.serial = "ZR-000000A1", .result = "passed", .exitCode = 0, .answer = "yes", .phase1 = "ok",
             .phase2 = "ok", .phase3 = "skipped", .errors = false},
            {.serial = "ZR-000000A2", .result = "passed", .exitCode = 0, .answer = "yes", .phase1 = "ok",
             .phase2 = "ok", .phase3 = "skipped", .errors = false},
            {.serial = "ZR-000000A3", .result = "failed", .exitCode = 5, .answer = "yes", .phase1 = "failed",
             .phase2 = "not run", .phase3 = "not run", .errors = true},
            {.serial = "ZR-000000A4", .result = "not due", .exitCode = 0, .answer = "up to date",
             .phase1 = "not run", .phase2 = "not run", .phase3 = "not run", .errors = false},
        };
        ASSERT_EQ(lines.size(), 4u);
        for (const Expected& unit : units) {
            SCOPED_TRACE(unit.serial);
            const std::vector<nlohmann::json>& records = lines[unit.serial];
            ASSERT_FALSE(records.empty());
            const bool updated = std::string(unit.answer) == "yes";
            const nlohmann::json& ended = records[updated ? 1 : 0];
            if (updated) {
                EXPECT_EQ(records[0]["record"], "started");
                EXPECT_EQ(records[0]["attempt"], ended["attempt"]);
            }
            EXPECT_EQ(ended["record"], "ended");
            EXPECT_EQ(ended["result"], unit.result);
            EXPECT_EQ(ended["exitCode"], unit.exitCode);
            EXPECT_EQ(ended["answer"], unit.answer);
            EXPECT_EQ(ended["operator"], "anna");
            EXPECT_EQ(ended["steps"]["Phase-1"], unit.phase1);
            EXPECT_EQ(ended["steps"]["Phase-2"], unit.phase2);
            EXPECT_EQ(ended["steps"]["Phase-3"], unit.phase3);
            EXPECT_EQ(ended["errors"].empty(), !unit.errors);
            EXPECT_EQ(ended["before"]["bootloader"], "1.5");
            // The station asks each updated unit again (--verify): a pass rests on what it reported.
            if (std::string(unit.result) == "passed") {
                EXPECT_EQ(ended["verified"], true);
                EXPECT_EQ(ended["after"], (nlohmann::json{{"serial", unit.serial}, {"software", "3.2"},
                                                          {"bootloader", "1.5"}, {"port", ended["port"]}}));
            }
            EXPECT_EQ(records.size(), updated ? 2u : 1u);
        }
    }

    // A report per session and its log beside it, under the same name; none
    // of the empty cradle.
    void expectReportsAndLogs() {
        std::set<std::string> reports, logs;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/reports")) {
            const std::filesystem::path name = entry.path().filename();
            (name.extension() == ".json" ? reports : logs).insert(name.stem().string());
        }
        EXPECT_EQ(reports, logs);
        for (const char* serial : {"ZR-000000A1_", "ZR-000000A2_", "ZR-000000A3_", "ZR-000000A4_"}) {
            auto named = [&](const std::string& stem) { return stem.rfind(serial, 0) == 0; };
            EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), named)) << serial;
        }
        EXPECT_EQ(reports.size(), 4u);
        EXPECT_EQ(linesOf(readWholeFile(dir_.path() + "/ledger.jsonl")).size(), 7u);
        EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/zr48-station-logs/"));
    }

    TempDir dir_;
    std::unique_ptr<StationRack> rack_;
    std::vector<std::string> reports_;
};

TEST_F(FourUnitRackTest, OnAPipeEachChangeIsOnePlainLine) {
    runRack(false);
    const std::string& shown = rack_->station.output;
    EXPECT_EQ(rack_->station.exitCode, 5) << shown;
    EXPECT_FALSE(contains(shown, "\x1b")) << shown;
    for (const char* serial : {"ZR-000000A1", "ZR-000000A2"}) {
        SCOPED_TRACE(serial);
        EXPECT_TRUE(contains(shown, std::string(serial) + " found: software 3.1, bootloader 1.5")) << shown;
        for (const char* line : {" Phase-1\n", " Phase-2\n", " 10%\n", " 50%\n", " 90%\n", " passed after "})
            EXPECT_TRUE(contains(shown, serial + std::string(line))) << line << "\n" << shown;
    }
    EXPECT_TRUE(contains(shown, "ZR-000000A3 FAILED in Phase-1 after ")) << shown;
    EXPECT_TRUE(contains(shown, ": ErrorCode_6; ")) << shown;
    EXPECT_TRUE(contains(shown, "ZR-000000A4 nothing due after ")) << shown;
    EXPECT_FALSE(contains(shown, "ZR-000000A4 Phase-1")) << shown;
    const std::vector<std::string> lines = linesOf(shown);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 14), "ZR48 station: ");
    EXPECT_TRUE(contains(lines[lines.size() - 2], "4 units in ")) << shown;
    EXPECT_TRUE(contains(lines[lines.size() - 2], ": passed 2, failed 1, nothing due 1")) << shown;
    EXPECT_TRUE(contains(lines.back(), "ZR-000000A3: FAILED in Phase-1: ErrorCode_6")) << shown;
    expectEachUnitUpdatedOnce();
    expectLedger();
    expectReportsAndLogs();
}

TEST_F(FourUnitRackTest, OnATerminalTheFrameIsRedrawnInPlace) {
    runRack(true);
    const std::string& shown = rack_->station.output;
    EXPECT_EQ(rack_->station.exitCode, 5) << shown;
    // Drawn again over itself: the cursor goes up and the screen is cleared below.
    EXPECT_TRUE(contains(shown, "A\x1b[J")) << shown;
    const std::string last = shown.substr(shown.rfind("\x1b[J") + 3);
    const std::vector<std::string> lines = linesOf(last);
    // The frame fits 80 columns; the summary under it is printed once and may wrap.
    for (const std::string& line : lines) {
        if (line.rfind("ZR48 station: 4 units", 0) == 0) break;
        EXPECT_LE(line.size(), 79u) << line;
    }
    ASSERT_GE(lines.size(), 9u) << last;
    EXPECT_EQ(lines[0].rfind("ZR48 station: passed 2, failed 1, nothing due 1, running 0, ", 0), 0u) << lines[0];
    for (size_t row = 2; row < 6; ++row) EXPECT_TRUE(contains(lines[row], "done, remove the unit")) << lines[row];
    EXPECT_TRUE(contains(lines[2], "ZR-000000A1 3.1/1.5 passed")) << lines[2];
    EXPECT_TRUE(contains(lines[4], "ZR-000000A3 3.1/1.5 FAILED Phase-1")) << lines[4];
    EXPECT_TRUE(contains(lines[5], "ZR-000000A4 3.3/1.5 nothing due")) << lines[5];
    EXPECT_TRUE(contains(lines[6], "no unit") || contains(lines[6], "looking for a unit")) << lines[6];
    EXPECT_TRUE(contains(last, "ZR-000000A3: ErrorCode_6")) << last;
    EXPECT_TRUE(contains(last, "4 units in ")) << last;
    expectEachUnitUpdatedOnce();
    expectLedger();
}

TEST(StationCradle, AUnitLeftInItsCradleAfterItPassedIsNeverUpdatedTwice) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000B1"));
    ASSERT_FALSE(port.empty());
    rack.startStation({"--port", port}, false);
    ASSERT_TRUE(waitForOutput(rack.station, "ZR-000000B1 passed after ", RACK_LIMIT_MS)) << rack.station.output;
    // The unit answers again, now with the package's software, which reads as
    // due: the station asks it twice more and answers N each time.
    const size_t shown = rack.station.output.size();
    EXPECT_FALSE(waitForExit(rack.station, 25000));
    EXPECT_EQ(rack.station.output.size(), shown) << rack.station.output;
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, 20000));
    EXPECT_EQ(rack.station.exitCode, 0) << rack.station.output;
    EXPECT_TRUE(contains(rack.station.output, "1 unit in ")) << rack.station.output;
    const std::string report = rack.endUnits()[0];
    const std::vector<std::string> answers = answersOf(report);
    ASSERT_GE(answers.size(), 3u);
    EXPECT_EQ(answers[0], "AA");
    EXPECT_EQ(updatesIn(report), 1);
    EXPECT_EQ(answers[1], "EE");
}

// The line loses one byte of the unit's identity in its first session: the
// worker waits its minute for that byte and ends there, without an answer,
// not updating a unit it could not read whole. Asked again, the unit tells
// its serial number and is updated.
TEST(StationCradle, AUnitWhoseIdentificationLostAByteIsUpdatedOnlyOnceItIsRead) {
    TempDir dir;
    StationRack rack(dir.path());
    std::vector<std::string> unit = unitDue("0x000000B2");
    // Seed 3 of the noise profile: device byte 13 of the identification lost.
    unit.insert(unit.end(), {"--chaos", "3", "--chaos-profile", "noise"});
    const std::string port = rack.addUnit(unit);
    ASSERT_FALSE(port.empty());
    rack.startStation({"--port", port, "--max-units", "2"}, false);
    ASSERT_TRUE(waitForExit(rack.station, RACK_LIMIT_MS)) << rack.station.output;
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 5) << shown;
    EXPECT_TRUE(contains(shown, " FAILED in identification after ")) << shown;
    EXPECT_TRUE(contains(shown, "ZR-000000B2 passed after ")) << shown;
    EXPECT_TRUE(contains(shown, ": passed 1, failed 1, nothing due 0")) << shown;
    const std::string report = rack.endUnits()[0];
    EXPECT_EQ(jsonField(report, "chaos.faults.0.session"), "1") << report;
    // The third: asked again after its update (--verify), answered N.
    EXPECT_EQ(answersOf(report), (std::vector<std::string>{"", "AA", "EE"}));
}

// The ledger's records of `serial`, in order.
std::vector<nlohmann::json> ledgerOf(const std::string& path, const std::string& serial) {
    std::vector<nlohmann::json> records;
    for (const std::string& line : linesOf(readWholeFile(path))) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record["serial"] == serial) records.push_back(record);
    }
    return records;
}

// "started passed declined": each record's kind, an ended one by its result.
std::string recordsInBrief(const std::vector<nlohmann::json>& records) {
    std::string brief;
    for (const nlohmann::json& record : records) {
        if (!brief.empty()) brief += " ";
        brief += record["record"] == "started" ? std::string("started") : record["result"].get<std::string>();
    }
    return brief;
}

// "2026-12-16T13:04:53.123Z" as seconds since 1970.
long long secondsOf(const std::string& utc) {
    std::tm time{};
    if (!strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &time)) return 0;
    return (long long)timegm(&time);
}

// Each placement of the unit that passed is one declined line, with the
// time it passed in its reason.
void expectDeclinedAsUpdated(const std::vector<nlohmann::json>& records) {
    std::string passedAt;
    for (const nlohmann::json& record : records) {
        if (record["record"] == "ended" && record["result"] == "passed") passedAt = record["end"];
        if (record["result"] != "declined") continue;
        ASSERT_FALSE(passedAt.empty());
        const std::string reason = record["reason"];
        EXPECT_EQ(reason.rfind("already updated ", 0), 0u) << reason;
        // The station's own clock stamps a unit it updated itself: within
        // a few seconds of the worker's end.
        EXPECT_LE(std::abs(secondsOf(reason.substr(16)) - secondsOf(passedAt)), 3) << reason << " / " << passedAt;
        EXPECT_EQ(record["answer"], "no") << record.dump();
    }
}

// The unit installs its new bootloader and leaves the bus while its worker
// waits for it; it comes back on a new terminal behind the same stable name
// (/dev/serial/by-path on Linux), or behind another one. Either way it is the
// same attempt: updated once, verified where it answers (the station follows
// it to the other slot and hands its answer there to the worker that waits
// for it), and then only asked its serial number.
struct Reenumeration {
    const char* name;
    bool anotherName;
};

void PrintTo(const Reenumeration& row, std::ostream* out) { *out << row.name; }

class StationReenumeration : public ::testing::TestWithParam<Reenumeration> {};

TEST_P(StationReenumeration, AUnitThatReenumeratesAfterItsBootloaderIsUpdatedAndVerifiedOnce) {
    const Reenumeration& c = GetParam();
    TempDir dir;
    StationRack rack(dir.path());
    const std::string first = dir.path() + "/usb-port1", second = dir.path() + "/usb-port2";
    std::vector<std::string> unit = {"--serial", "0x000000F1", "--software", "3.1", "--bootloader", "1.3",
                                     "--stay", "--link", first, "--reenumerate", "3000"};
    if (c.anotherName) unit.insert(unit.end(), {"--reenumerate-link", second});
    ASSERT_FALSE(rack.addUnit(unit).empty());
    rack.startStation({"--port", first + "=Cradle 1", "--port", second + "=Cradle 2", "--records", "ledger.jsonl"},
                      false, {{"ZR48_RECHECK_MS", "1000"}});
    ASSERT_TRUE(waitForOutput(rack.station, "Cradle 1 ZR-000000F1 Phase-3", RACK_LIMIT_MS)) << rack.station.output;
    ASSERT_TRUE(waitForOutput(rack.station, "Cradle 1 ZR-000000F1 passed after ", RACK_LIMIT_MS))
        << rack.station.output;
    // It came back on another terminal, and was asked its serial number
    // there in its sessions after the first.
    char target[256] = {};
    const std::string comeback = c.anotherName ? second : first;
    ASSERT_GT(readlink(comeback.c_str(), target, sizeof target - 1), 0);
    EXPECT_NE(std::string(target), rack.units[0].ptyPath);
    EXPECT_TRUE(waitForOutput(rack.units[0].child, "session=4", 60000)) << rack.units[0].child.output;
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, 20000));
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 0) << shown;
    EXPECT_TRUE(contains(shown, ": passed 1, failed 0, nothing due 0\n")) << shown;
    EXPECT_FALSE(contains(shown, "already updated")) << shown;
    // The slot it came back in shows it, verified there.
    EXPECT_EQ(contains(shown, "Cradle 2 ZR-000000F1 answered here for the verification of Cradle 1\n"),
              c.anotherName)
        << shown;
    EXPECT_EQ(contains(shown, "Cradle 2 ZR-000000F1 passed after "), c.anotherName) << shown;
    const std::string report = rack.endUnits()[0];
    EXPECT_EQ(updatesIn(report), 1) << report;
    const std::vector<nlohmann::json> records = ledgerOf(dir.path() + "/ledger.jsonl", "ZR-000000F1");
    EXPECT_EQ(recordsInBrief(records), "started passed");
    for (const nlohmann::json& record : records) EXPECT_EQ(record["slot"], "Cradle 1");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["verified"], true);
    EXPECT_EQ(records[1]["after"], (nlohmann::json{{"serial", "ZR-000000F1"}, {"software", "3.2"},
                                                   {"bootloader", "1.4"}, {"port", comeback}}));
}

INSTANTIATE_TEST_SUITE_P(StationMemory, StationReenumeration,
                         ::testing::Values(Reenumeration{"UnderTheSameName", false},
                                           Reenumeration{"UnderAnotherName", true}),
                         [](const ::testing::TestParamInfo<Reenumeration>& row) {
                             return std::string(row.param.name);
                         });

// The unit that passed, switched off and on in its cradle, put in another
// cradle, and shown to a later station on the same ledger: answered N each
// time, until --again.
TEST(StationMemory, AUnitThatPassedIsKnownAfterAPowerCycleInAnotherCradleAndToALaterStation) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string cradleA = dir.path() + "/cradle-a", cradleB = dir.path() + "/cradle-b";
    const std::string state = dir.path() + "/unit-state.json";
    auto placeUnit = [&](const std::string& cradle, bool fromState) {
        std::vector<std::string> options = {"--stay", "--link", cradle, "--state-out", state};
        if (fromState) options.insert(options.begin(), {"--state-in", state});
        else options = {"--serial", "0x000000F2", "--software", "3.1", "--bootloader", "1.5", "--stay", "--link",
                        cradle, "--state-out", state};
        ASSERT_FALSE(rack.addUnit(options).empty());
    };
    auto takeUnitOut = [&](const std::string& cradle) {
        finishSim(rack.units.back());
        unlink(cradle.c_str());
    };
    // The station shows "already updated" as it answers; the session ends a
    // moment later, once the unit has its N. Taken out before that, the unit
    // misses the answer and the session fails, as it should.
    const std::string ledger = dir.path() + "/ledger.jsonl";
    auto waitForRecords = [&](size_t count) {
        for (int waited = 0; waited < RACK_LIMIT_MS; waited += 100) {
            if (ledgerOf(ledger, "ZR-000000F2").size() >= count) return true;
            usleep(100 * 1000);
        }
        return false;
    };
    const std::vector<std::string> cradles = {"--port", cradleA + "=A", "--port", cradleB + "=B", "--records",
                                              "ledger.jsonl"};
    placeUnit(cradleA, false);
    rack.startStation(cradles, false);
    ASSERT_TRUE(waitForOutput(rack.station, "A ZR-000000F2 passed after ", RACK_LIMIT_MS)) << rack.station.output;
    // Switched off and on.
    takeUnitOut(cradleA);
    ASSERT_TRUE(waitForOutput(rack.station, "A ZR-000000F2 no such port", RACK_LIMIT_MS)) << rack.station.output;
    placeUnit(cradleA, true);
    ASSERT_TRUE(waitForOutput(rack.station, "A ZR-000000F2 already updated ", RACK_LIMIT_MS)) << rack.station.output;
    ASSERT_TRUE(waitForRecords(3)) << readWholeFile(ledger);
    // Into the other cradle.
    takeUnitOut(cradleA);
    placeUnit(cradleB, true);
    ASSERT_TRUE(waitForOutput(rack.station, "B ZR-000000F2 already updated ", RACK_LIMIT_MS)) << rack.station.output;
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, 20000));
    EXPECT_EQ(rack.station.exitCode, 0) << rack.station.output;
    killProcess(rack.station);
    // A later station on the same ledger.
    rack.startStation(cradles, false);
    ASSERT_TRUE(waitForOutput(rack.station, "B ZR-000000F2 already updated ", RACK_LIMIT_MS))
        << rack.station.output << readWholeFile(ledger);
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, 20000));
    killProcess(rack.station);
    // --again updates it all the same.
    rack.startStation({"--port", cradleB + "=B", "--records", "ledger.jsonl", "--again", "--max-units", "1"}, false);
    ASSERT_TRUE(waitForExit(rack.station, RACK_LIMIT_MS)) << rack.station.output;
    EXPECT_TRUE(contains(rack.station.output, "B ZR-000000F2 passed after ")) << rack.station.output;

    int updates = 0;
    for (const std::string& report : rack.endUnits()) updates += updatesIn(report);
    EXPECT_EQ(updates, 2);
    const std::vector<nlohmann::json> records = ledgerOf(ledger, "ZR-000000F2");
    EXPECT_EQ(recordsInBrief(records), "started passed declined declined declined started passed")
        << readWholeFile(ledger);
    expectDeclinedAsUpdated(std::vector<nlohmann::json>(records.begin(), records.begin() + 4));
    const nlohmann::json& laterStation = records[4];
    EXPECT_EQ(laterStation["reason"], "already updated " + records[1]["end"].get<std::string>());
    EXPECT_EQ(laterStation["slot"], "B");
}

TEST(StationStop, CtrlCDuringATransferLetsTheUnitFinish) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000C1"));
    const std::string empty = rack.addEmptyPort();
    rack.startStation({"--port", port, "--port", empty}, false);
    ASSERT_TRUE(waitForOutput(rack.station, "ZR-000000C1 Phase-1", RACK_LIMIT_MS)) << rack.station.output;
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, RACK_LIMIT_MS)) << rack.station.output;
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 0) << shown;
    const size_t stopping = shown.find("Stopping: no new unit starts");
    ASSERT_NE(stopping, std::string::npos) << shown;
    EXPECT_NE(shown.find("ZR-000000C1 passed after ", stopping), std::string::npos) << shown;
    EXPECT_TRUE(contains(shown, "1 unit in ")) << shown;
    EXPECT_TRUE(contains(shown, ": passed 1, failed 0, nothing due 0")) << shown;
    const std::string report = rack.endUnits()[0];
    EXPECT_EQ(jsonField(report, "spi"), "identical");
    EXPECT_EQ(jsonField(report, "app"), "identical");
}

}  // namespace

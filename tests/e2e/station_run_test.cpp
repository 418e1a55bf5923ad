// The station within seconds: a port that appears while it runs is served,
// a port held by another program is shown busy and tried again, a second
// Ctrl+C ends the running workers, the usage errors end it before any port
// is touched, a unit asked again for its serial number leaves no record, and
// a slot's label names it in the view and the records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

// Runs the station binary as a child process against simulated units and judges it from outside:
// by its printed lines, exit code, ledger and what each unit reports at the end. Each test makes a
// temporary folder and a rack in it, then adds units, starts the station, waits for a printed line
// that proves the wanted moment is reached, and only then acts with a signal, a link or a released
// lock. Output and exit code are checked after the station has exited, and a unit's own report is
// read last through endUnits. The helpers below read the ledger directly or through the updater's
// history option.
constexpr int LIMIT_MS = 60000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StationRun, APortThatAppearsWhileTheStationRunsIsServed) {
    TempDir dir;
    StationRack rack(dir.path());
    // The system's list names the cradle before anything is plugged into it.
    const std::string cradle = dir.path() + "/cradle";
    // No --port is given, so the one slot comes from ZR48_PORTS, which names a path that does not
    // exist yet. With --max-units 1 the station ends by itself after the first unit, and no signal
    // is needed.
    rack.startStation({"--max-units", "1"}, false, {{"ZR48_PORTS", cradle}});
    // Waiting for this line before the link is made proves that the station was already running
    // without the port. Linking earlier would test an ordinary start instead.
    ASSERT_TRUE(waitForOutput(rack.station, "cradle no such port", LIMIT_MS)) << rack.station.output;
    const std::string port = rack.addUnit(unitNotDue("0x000000D1"));
    ASSERT_EQ(symlink(port.c_str(), cradle.c_str()), 0);
    ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS)) << rack.station.output;
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 0) << shown;
    EXPECT_TRUE(contains(shown, "cradle port present")) << shown;
    EXPECT_TRUE(contains(shown, "cradle ZR-000000D1 found: software 3.3, bootloader 1.5")) << shown;
    EXPECT_TRUE(contains(shown, "cradle ZR-000000D1 nothing due after ")) << shown;
    EXPECT_TRUE(contains(shown, "1 unit in ")) << shown;
}

TEST(StationRun, APortHeldByAnotherProgramIsShownBusyAndTriedAgain) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitNotDue("0x000000D2"));
    // O_CLOEXEC matters here: a flock belongs to the open file description, so a station that
    // inherited this descriptor would keep the lock alive after the close below. O_NOCTTY keeps
    // the terminal from becoming the test's controlling terminal.
    int holder = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The lock is taken before the station starts, so its first try at the port already finds it
    // held.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    rack.startStation({"--port", port, "--max-units", "1"}, false);
    ASSERT_TRUE(waitForOutput(rack.station, "busy: another program holds the port", LIMIT_MS)) << rack.station.output;
    // Closing the only descriptor of this open drops the lock. The station is not told; it has to
    // find the port free by trying again.
    close(holder);
    ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS)) << rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 0) << rack.station.output;
    EXPECT_TRUE(contains(rack.station.output, "ZR-000000D2 nothing due after ")) << rack.station.output;
}

// The unit's attempts as --history prints them from the ledger in `dir`.
std::string historyOf(const std::string& dir, const std::string& serial) {
    ProcessOptions options;
    options.arguments = {"--history", serial, "--records", dir + "/ledger.jsonl"};
    std::string output;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot stand in a function that returns a string.
    EXPECT_EQ(runToEnd(ZR48_UPDATE_BIN, options, output, LIMIT_MS), 0) << output;
    return output;
}

// The ledger's records, one a line, their fields in the order written.
std::vector<nlohmann::ordered_json> ledgerRecords(const std::string& path) {
    // ordered_json keeps the fields as they stand in the file, while the plain json type would
    // sort them by name and hide their written order.
    std::vector<nlohmann::ordered_json> records;
    const std::string text = readWholeFile(path);
    size_t start = 0;
    // Only text closed by a newline counts as a record: "a\nb" gives one entry, for "a". A closed
    // line that is not valid JSON does not throw but still adds a discarded value, so the size of
    // the result is the number of complete lines.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        records.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start), nullptr, false));
    return records;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(StationRun, ASecondCtrlCEndsTheRunningWorkersAndTheirUnitsAreInterrupted) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000D3"));
    rack.startStation({"--port", port, "--records", "ledger.jsonl"}, false);
    // Past the first tenth, the unit holds part of its resources: the step
    // line alone comes before Phase-1's first byte reaches it.
    ASSERT_TRUE(waitForOutput(rack.station, "ZR-000000D3 10%", LIMIT_MS)) << rack.station.output;
    // The first Ctrl+C only asks the station to stop. The wait for "Stopping:" keeps the two
    // signals apart, since a second SIGINT sent while the first is still pending would merge with
    // it and the station would see just one.
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForOutput(rack.station, "Stopping:", LIMIT_MS)) << rack.station.output;
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, 10000)) << rack.station.output;
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 5) << shown;
    EXPECT_TRUE(contains(shown, "Ending the running workers")) << shown;
    EXPECT_TRUE(contains(shown, "ZR-000000D3 interrupted after ")) << shown;
    EXPECT_TRUE(contains(shown, "1 unit in ")) << shown;
    EXPECT_TRUE(contains(shown, "passed 0, failed 1, nothing due 0")) << shown;
    EXPECT_TRUE(contains(shown, "ZR-000000D3: interrupted in Phase-1")) << shown;
    EXPECT_EQ(jsonField(rack.endUnits()[0], "spi"), "incomplete");
    const std::string history = historyOf(dir.path(), "ZR-000000D3");
    EXPECT_TRUE(contains(history, "ZR-000000D3: 1 attempt in ")) << history;
    // 143 is 128 + 15, the usual exit code for an end by SIGTERM: the station's worker is ended by
    // that signal, although the test itself sent SIGINT.
    EXPECT_TRUE(contains(history, "  interrupted  exit 143  ")) << history;
    // The worker ended its attempt in the ledger itself.
    const std::vector<nlohmann::ordered_json> records = ledgerRecords(dir.path() + "/ledger.jsonl");
    // The first record is the attempt's started line and the second its ended line. The size is
    // asserted first because the lines after it index the second record.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["record"], "ended");
    EXPECT_EQ(records[1]["result"], "interrupted");
    EXPECT_EQ(records[1]["exitCode"], 143);
}

TEST(StationRun, TheStationKilledHardLeavesTheAttemptInterrupted) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000D5"));
    rack.startStation({"--port", port, "--records", "ledger.jsonl"}, false);
    ASSERT_TRUE(waitForOutput(rack.station, "ZR-000000D5 10%", LIMIT_MS)) << rack.station.output;
    // SIGKILL cannot be caught, so the station gets no chance to end its worker or write anything.
    // Whatever is released or recorded afterwards happens without it.
    kill(rack.station.pid, SIGKILL);
    ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS));
    // Its worker ends with it and lets go of the port.
    bool released = false;
    // Up to 100 tries with 100 ms between them give the worker about ten seconds to let go.
    // LOCK_NB makes a held lock fail at once instead of blocking the test.
    for (int tries = 0; tries < 100 && !released; ++tries) {
        int probe = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        released = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) == 0;
        // The probe is closed on each round, the successful one included, so the test itself never
        // goes on holding the port.
        if (probe >= 0) close(probe);
        if (!released) usleep(100000);
    }
    EXPECT_TRUE(released);
    const std::string history = historyOf(dir.path(), "ZR-000000D5");
    EXPECT_TRUE(contains(history, "ZR-000000D5: 1 attempt in ")) << history;
    // Only the result is checked here, with no exit code, unlike the Ctrl+C test, which expects
    // 143.
    EXPECT_TRUE(contains(history, "  interrupted  ")) << history;
    EXPECT_EQ(jsonField(rack.endUnits()[0], "spi"), "incomplete");
}

TEST(StationRun, ALedgerThatCannotBeAppendedToIsRefusedBeforeAnyWorkerStarts) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000D6"));
    // The folder "missing" is never created, so the ledger file cannot be opened for appending.
    // The unit has an update due, so a worker that did start would have had work to do on it.
    rack.startStation({"--port", port, "--records", dir.path() + "/missing/ledger.jsonl"}, false);
    ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS));
    EXPECT_EQ(rack.station.exitCode, 2);
    EXPECT_TRUE(contains(rack.station.output, "option '--records': cannot append to ")) << rack.station.output;
    EXPECT_EQ(jsonField(rack.endUnits()[0], "probes"), "0");
}

TEST(StationRun, UsageErrorsEndTheStationBeforeAnyPortIsTouched) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000D4"));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {.name = "--info", .arguments = {"--info"}, .error = "option '--station' cannot be combined with '--info'"},
        {.name = "--no", .arguments = {"--no"}, .error = "option '--station' cannot be combined with '--no'"},
        {.name = "--list-ports", .arguments = {"--list-ports"},
         .error = "option '--station' cannot be combined with '--list-ports'"},
        {.name = "--max-units 0", .arguments = {"--max-units", "0"},
         .error = "option '--max-units' needs a whole number of units from 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--port", port};
        // A valid port goes before each case's own arguments, so the station has a real unit
        // within reach and the zero probes checked after the loop mean something.
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        rack.startStation(arguments, false);
        ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS));
        EXPECT_EQ(rack.station.exitCode, 2);
        EXPECT_TRUE(contains(rack.station.output, c.error)) << rack.station.output;
        killProcess(rack.station);
    }
    // Read once after the loop, so one check covers all four starts against the same unit.
    EXPECT_EQ(jsonField(rack.endUnits()[0], "probes"), "0");
}

// Units left in their cradles are asked their serial number again and again
// (here every half second): only their first sessions are attempts.
TEST(StationRun, AUnitAskedAgainForItsSerialLeavesNoRecord) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string first = rack.addUnit(unitNotDue("0x000000E1"));
    const std::string second = rack.addUnit(unitNotDue("0x000000E2"));
    rack.startStation({"--port", first, "--port", second, "--records", "ledger.jsonl", "--report-dir", "reports"},
                      false, {{"ZR48_RECHECK_MS", "500"}});
    // Four sessions each: the attempt and three times asked again.
    for (SimProcess& unit : rack.units)
        ASSERT_TRUE(waitForOutput(unit.child, "session=4", LIMIT_MS)) << unit.child.output << rack.station.output;
    // No --max-units is given, so the station would go on asking the units until it is told to
    // stop.
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS)) << rack.station.output;
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 0) << shown;
    // Exactly one result line per unit, although each has had at least four sessions by now.
    EXPECT_EQ(countOf(shown, "ZR-000000E1 nothing due after "), 1u) << shown;
    EXPECT_EQ(countOf(shown, "ZR-000000E2 nothing due after "), 1u) << shown;
    EXPECT_TRUE(contains(shown, "2 units in ")) << shown;
    const std::vector<nlohmann::ordered_json> records = ledgerRecords(dir.path() + "/ledger.jsonl");
    // One line per unit: with nothing due, the attempt leaves an ended line and no started line.
    ASSERT_EQ(records.size(), 2u) << readWholeFile(dir.path() + "/ledger.jsonl");
    for (const nlohmann::ordered_json& record : records) {
        EXPECT_EQ(record["record"], "ended");
        EXPECT_EQ(record["result"], "not due");
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/reports"))
        files.push_back(entry.path().filename().string());
    // Two units with one .json and one .log each make four. A file left by any later session would
    // raise the count.
    EXPECT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
    for (const char* serial : {"ZR-000000E1_", "ZR-000000E2_"})
        for (const char* ending : {".json", ".log"})
            EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                    [&](const std::string& name) {
                                        // rfind from position 0 can only match at the start, so it
                                        // is a prefix test. The compare then checks the last 5
                                        // characters for ".json" or the last 4 for ".log", and the
                                        // size check keeps that subtraction from going below zero.
                                        return name.rfind(serial, 0) == 0 && name.size() > 5 &&
                                               name.compare(name.size() - std::strlen(ending), std::string::npos,
                                                            ending) == 0;
                                    }),
                      1)
                << serial << ending;
}

TEST(StationRun, ASlotsLabelNamesItInTheViewTheLedgerAndTheEvents) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitNotDue("0x000000E3"));
    rack.startStation({"--port", port + "=Cradle 7", "--max-units", "1", "--records", "ledger.jsonl"}, false);
    ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS)) << rack.station.output;
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 0) << shown;
    EXPECT_TRUE(contains(shown, "Cradle 7 ZR-000000E3 found: software 3.3, bootloader 1.5")) << shown;
    EXPECT_TRUE(contains(shown, "Cradle 7 ZR-000000E3 nothing due after ")) << shown;

    // A single run takes the label too.
    ProcessOptions single;
    single.arguments = {"--port", port + "=Cradle 7", "--batch", "--records", "ledger.jsonl", "--events", "events.jsonl"};
    // The relative ledger name resolves in this folder, so the single run appends to the ledger
    // the station has just written.
    single.workingDirectory = dir.path();
    std::string output;
    EXPECT_EQ(runToEnd(ZR48_UPDATE_BIN, single, output, LIMIT_MS), 0) << output;

    const std::vector<nlohmann::ordered_json> records = ledgerRecords(dir.path() + "/ledger.jsonl");
    // One record from the station and one from the single run. Both must carry the label in the
    // same way.
    ASSERT_EQ(records.size(), 2u);
    for (const nlohmann::ordered_json& record : records) {
        EXPECT_EQ(record["slot"], "Cradle 7") << record.dump();
        // The port is recorded bare, without the "=Cradle 7" that was attached to it on the
        // command line.
        EXPECT_EQ(record["port"], port) << record.dump();
        // Beside the port.
        std::vector<std::string> keys;
        for (const auto& item : record.items()) keys.push_back(item.key());
        const auto at = std::find(keys.begin(), keys.end(), "port");
        ASSERT_NE(at, keys.end());
        EXPECT_EQ(*(at + 1), "slot");
    }
    // Without this flag the loop would pass on an events file that holds no "identified" event at
    // all.
    bool identified = false;
    // The events file also holds one JSON object a line, so the ledger's reader serves for it.
    for (const nlohmann::ordered_json& event : ledgerRecords(dir.path() + "/events.jsonl"))
        if (event["event"] == "identified") {
            identified = true;
            EXPECT_EQ(event["slot"], "Cradle 7") << event.dump();
            EXPECT_EQ(event["port"], port) << event.dump();
        }
    EXPECT_TRUE(identified);
}

}  // namespace

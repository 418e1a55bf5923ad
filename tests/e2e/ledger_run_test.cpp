// The ledger (--records), --history and --report-dir with the real updater
// against zr48-sim: the started line before the answer reaches the device,
// the ended line of every attempt on an identified unit, a run killed hard
// after it started, eight processes appending at once, and the lock every
// append takes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/expected/run_texts.h"
#include "harness/appended_lines.h"
#include "harness/fault_matrix.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "package/firmware_package.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

ChildProcess startWith(const std::vector<std::string>& arguments, const std::string& dir, const std::string& ports,
                       const std::string& input = "", bool closeInputAfter = true) {
    return startUpdaterWith(arguments, dir, ports, dir + "/stderr.txt", input, closeInputAfter);
}

std::vector<json> ledgerRecords(const std::string& path) {
    std::vector<json> records;
    std::string text = readWholeFile(path);
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        records.push_back(json::parse(text.substr(begin, end - begin), nullptr, false));
    EXPECT_EQ(begin, text.size()) << "the ledger ends inside a line";
    return records;
}

std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// zr48-update --history SERIAL --records FILE: exit code and standard output.
int history(const std::string& serial, const std::string& ledger, std::string& output) {
    ProcessOptions options;
    options.arguments = {"--history", serial, "--records", ledger};
    return runToEnd(ZR48_UPDATE_BIN, options, output, 10000);
}

// Holds an exclusive lock on a file as another process of the station would
// while it appends.
struct HeldLock {
    int fd;
    // Not inherited: a child that held the descriptor would hold the lock too.
    explicit HeldLock(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// The update is recorded before its first byte: with the ledger locked by
// another process the answer typed stays in the updater, and the device gets
// it only after the started line is in. The ended line holds the whole
// attempt, and --report-dir the attempt's report.
TEST(LedgerRun, HaltedUpdateIsStartedBeforeTheAnswerAndEndedWithEverything) {
    TempDir dir;
    SimRun run(dir.path());
    std::vector<std::string> device = identity(SOFTWARE_CURRENT, V2, {"boot-sum-wrong"});
    device.insert(device.end(), {"--linger-ms", "3000"});
    ASSERT_TRUE(startSim(run.sim, device, dir.path()));
    const std::string ledger = dir.path() + "/ledger.jsonl";
    run.updater = startWith({"--port", run.sim.ptyPath, "--batch", "--records", ledger, "--operator", "anna",
                             "--report-dir", "reports"},
                            dir.path(), "", "", false);
    ASSERT_TRUE(waitForOutput(run.updater, expected::PROMPT, 20000)) << run.updater.output;
    {
        HeldLock lock(ledger);
        ASSERT_GE(lock.fd, 0);
        writeInput(run.updater, "Y");
        EXPECT_FALSE(waitForOutput(run.updater, expected::promptAnswered('Y'), 1500))
            << "the answer went on while the ledger was locked";
        EXPECT_EQ(readWholeFile(ledger), "");
    }
    ASSERT_TRUE(waitForExit(run.updater, 30000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 5);
    EXPECT_EQ(jsonField(run.report(), "answer"), "AA");

    std::vector<json> records = ledgerRecords(ledger);
    ASSERT_EQ(records.size(), 2u);
    const json& started = records[0];
    const json& ended = records[1];
    EXPECT_EQ(started["record"], "started");
    EXPECT_EQ(ended["record"], "ended");
    EXPECT_EQ(started["attempt"], ended["attempt"]);
    for (const json* record : {&started, &ended}) {
        EXPECT_EQ((*record)["serial"], "ZR-48A0175C");
        EXPECT_EQ((*record)["port"], run.sim.ptyPath);
        EXPECT_EQ((*record)["operator"], "anna");
        EXPECT_EQ((*record)["host"], hostName());
        EXPECT_EQ((*record)["before"], (json{{"software", "3.3"}, {"bootloader", "1.3"}, {"variant", 2}}));
        EXPECT_EQ((*record)["package"]["sha256"], packageSha256());
    }
    EXPECT_EQ(ended["result"], "failed");
    EXPECT_EQ(ended["exitCode"], 5);
    EXPECT_EQ(ended["answer"], "yes");
    EXPECT_EQ(ended["due"], (json{{"software", false}, {"bootloader", true}}));
    EXPECT_EQ(ended["steps"]["Phase-3"], "failed");
    EXPECT_EQ(ended["errors"], json({"Updata Error !! Please reboot ZR48 and Upgrade software,Updata3 Error"}));
    EXPECT_GT(ended["durationSeconds"].get<double>(), 1.0);
    EXPECT_GT(ended["end"].get<std::string>(), ended["start"].get<std::string>());

    // The report of the attempt, named by serial number and start.
    std::string start = ended["start"];
    std::string fileTime;
    for (char c : start)
        if (c != '-' && c != ':') fileTime += c;
    const std::string report = readWholeFile(dir.path() + "/reports/ZR-48A0175C_" + fileTime + ".json");
    EXPECT_EQ(jsonField(report, "exitCode"), "5") << fileTime;
    EXPECT_EQ(jsonField(report, "device.serialNumber"), "ZR-48A0175C");

    std::string shown;
    EXPECT_EQ(history("zr-48a0175c", ledger, shown), 0);
    EXPECT_EQ(shown, "ZR-48A0175C: 1 attempt in " + ledger + ", oldest first\n" + start + "  failed       exit 5  port " +
                         run.sim.ptyPath + "  had software 3.3 bootloader 1.3  operator anna  error: Updata Error !! "
                         "Please reboot ZR48 and Upgrade software,Updata3 Error  attempt " +
                         ended["attempt"].get<std::string>() + "\n");
}

// Every attempt on an identified unit ends with its line; one that does not
// go on to update has no started line; a run that found no unit has none.
TEST(LedgerRun, EveryAttemptOnAnIdentifiedUnitEndsWithItsLine) {
    struct Case {
        const char* name;
        std::vector<std::string> simOptions;   // empty: no device
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> records;      // "ended:<result>:<answer>" or "started"
    } cases[] = {
        {"nothing due", {"--software", "3.3", "--bootloader", "1.4"}, {"--yes"}, 0, {"ended:not due:up to date"}},
        {"declined", {"--software", "3.1", "--bootloader", "1.4"}, {"--no"}, 0, {"ended:declined:no"}},
        {"authentication refused", identity(SOFTWARE_CURRENT, V2, {"challenge-nak"}), {"--yes"}, 1,
         {"started", "ended:failed:yes"}},
        {"device fault: not identified", {"--status", "DD"}, {"--yes"}, 4, {}},
        {"no device", {}, {"--yes"}, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimRun run(dir.path());
        std::vector<std::string> arguments = {"--batch", "--records", "ledger.jsonl"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        if (!c.simOptions.empty()) {
            std::vector<std::string> simOptions = c.simOptions;
            simOptions.insert(simOptions.end(), {"--linger-ms", "3000"});
            ASSERT_TRUE(startSim(run.sim, simOptions, dir.path()));
            arguments.insert(arguments.end(), {"--port", run.sim.ptyPath});
        }
        run.updater = startWith(arguments, dir.path(), "");
        ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, c.exitCode);
        std::vector<std::string> kinds;
        for (const json& record : ledgerRecords(dir.path() + "/ledger.jsonl")) {
            if (record["record"] == "started") {
                kinds.push_back("started");
                continue;
            }
            kinds.push_back("ended:" + record["result"].get<std::string>() + ":" + record["answer"].get<std::string>());
            EXPECT_EQ(record["exitCode"], c.exitCode);
        }
        EXPECT_EQ(kinds, c.records);
    }
}

// A worker killed hard (the station's second Ctrl+C, a power cut) after its
// update began leaves the started line alone: --history shows it interrupted.
TEST(LedgerRun, RunKilledAfterItStartedShowsAsInterrupted) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, deviceWithVersions("3.1", "1.4"), dir.path()));
    const std::string ledger = dir.path() + "/ledger.jsonl";
    run.updater = startWith({"--port", run.sim.ptyPath, "--batch", "--yes", "--records", ledger}, dir.path(), "");
    ASSERT_TRUE(waitForOutput(run.updater, "Phase-1\n", 20000)) << run.updater.output;
    killProcess(run.updater);
    std::vector<json> records = ledgerRecords(ledger);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"], "started");

    std::string shown;
    EXPECT_EQ(history("ZR-48A0175C", ledger, shown), 0);
    EXPECT_NE(shown.find("\n" + records[0]["start"].get<std::string>() + "  interrupted  exit -  port " +
                         run.sim.ptyPath + "  had software 3.1 bootloader 1.4  attempt " +
                         records[0]["attempt"].get<std::string>() + "\n"),
              std::string::npos)
        << shown;
}

// The ledger goes away while the unit waits for its answer (its folder taken
// for something else): an update that cannot be recorded is not made.
TEST(LedgerRun, UpdateThatCannotBeRecordedIsNotMade) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, deviceWithVersions("3.1", "1.4"), dir.path()));
    const std::string ledger = dir.path() + "/ledger.jsonl";
    run.updater = startWith({"--port", run.sim.ptyPath, "--batch", "--records", ledger}, dir.path(), "", "", false);
    ASSERT_TRUE(waitForOutput(run.updater, expected::PROMPT, 20000)) << run.updater.output;
    ASSERT_EQ(unlink(ledger.c_str()), 0);
    ASSERT_EQ(mkdir(ledger.c_str(), 0755), 0);
    writeInput(run.updater, "Y");
    ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 0);
    EXPECT_NE(run.updater.output.find(expected::promptAnswered('N')), std::string::npos) << run.updater.output;
    EXPECT_EQ(jsonField(run.report(), "answer"), "EE");
    EXPECT_EQ(readWholeFile(dir.path() + "/stderr.txt"),
              "zr48-update: cannot write to the ledger " + ledger + ": Is a directory; the answer is N\n"
              "zr48-update: cannot write to the ledger " + ledger + ": Is a directory\n");
}

TEST(LedgerRun, LedgerOrHistoryThatCannotBeUsedIsAUsageErrorBeforeAnything) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {"ledger in a missing folder", {"--batch", "--records", "missing/ledger.jsonl"},
         "option '--records': cannot append to missing/ledger.jsonl: No such file or directory"},
        {"history without a ledger", {"--history", "ZR-48A0175C"},
         "option '--history' reads the ledger: give it with '--records FILE'"},
        {"history of no serial number", {"--history", "48A0175", "--records", "ledger.jsonl"},
         "option '--history' needs a SERIAL as shown, such as ZR-12AB34CD, not '48A0175'"},
        {"history of a ledger that is not there", {"--history", "ZR-48A0175C", "--records", "none.jsonl"},
         "option '--records': cannot read none.jsonl: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimRun run(dir.path());
        ASSERT_TRUE(startSim(run.sim, {"--linger-ms", "1000"}, dir.path()));
        ChildProcess updater = startWith(c.arguments, dir.path(), run.sim.ptyPath);
        ASSERT_TRUE(waitForExit(updater, 5000));
        EXPECT_EQ(updater.exitCode, 2);
        EXPECT_EQ(updater.output, "");
        const std::string errors = readWholeFile(dir.path() + "/stderr.txt");
        EXPECT_EQ(errors.find("zr48-update: " + c.message + "\n"), 0u) << errors;
        EXPECT_EQ(jsonField(run.report(), "answer"), "null") << "the device was reached";
    }
}

// zr48-append-lines appends through the ledger's locked append.
ChildProcess startAppender(const std::string& ledger, const std::string& tag, int count, int longest) {
    ProcessOptions options;
    options.arguments = {ledger, tag, std::to_string(count), std::to_string(longest)};
    return startProcess(ZR48_APPEND_LINES, options);
}

TEST(LedgerAppend, EightProcessesAppendingAtOnceLeaveEveryLineWhole) {
    TempDir dir;
    const std::string ledger = dir.path() + "/ledger.jsonl";
    const std::string tags = "ABCDEFGH";
    constexpr int LINES = 60;
    // Up to 256 KiB: far more than one write of a pipe or a page.
    constexpr int LONGEST = 262144;
    std::vector<ChildProcess> appenders;
    for (char tag : tags) appenders.push_back(startAppender(ledger, std::string(1, tag), LINES, LONGEST));
    for (ChildProcess& appender : appenders) {
        ASSERT_TRUE(waitForExit(appender, 120000));
        EXPECT_EQ(appender.exitCode, 0) << appender.output;
    }
    EXPECT_EQ(appendedLinesProblem(readWholeFile(ledger), tags, LINES), "");
}

TEST(LedgerAppend, AnAppendWaitsForTheLockAnotherProcessHolds) {
    TempDir dir;
    const std::string ledger = dir.path() + "/ledger.jsonl";
    HeldLock lock(ledger);
    ASSERT_GE(lock.fd, 0);
    ChildProcess appender = startAppender(ledger, "A", 1, 10);
    EXPECT_FALSE(waitForExit(appender, 1000)) << "appended past the lock";
    EXPECT_EQ(readWholeFile(ledger), "");
    lock.release();
    ASSERT_TRUE(waitForExit(appender, 5000));
    EXPECT_EQ(appender.exitCode, 0);
    EXPECT_EQ(appendedLinesProblem(readWholeFile(ledger), "A", 1), "");
}

}  // namespace

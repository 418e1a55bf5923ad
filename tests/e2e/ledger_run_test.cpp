// The ledger (--records), --history and --report-dir with the real updater
// against zr48-sim: the started line before the answer reaches the device,
// the ended line of every attempt on an identified unit, a run killed hard
// after it started, eight processes appending at once, the lock every
// append takes, a full disk and a line cut short, the folders synced, and
// the ledger exported as CSV.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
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

// zr48-update with `arguments` that read the ledger: exit code and standard
// output; standard error into `errors` when asked for.
int readingRun(const std::vector<std::string>& arguments, std::string& output, std::string* errors = nullptr) {
    TempDir dir;
    ProcessOptions options;
    options.arguments = arguments;
    if (errors) options.stderrPath = dir.path() + "/stderr.txt";
    const int exitCode = runToEnd(ZR48_UPDATE_BIN, options, output, 10000);
    if (errors) *errors = readWholeFile(options.stderrPath);
    return exitCode;
}

// zr48-update --history SERIAL --records FILE: exit code and standard output.
int history(const std::string& serial, const std::string& ledger, std::string& output, std::string* errors = nullptr) {
    return readingRun({"--history", serial, "--records", ledger}, output, errors);
}

// The updater on the simulator's unit in `dir`, as runBatchRow starts it, with `options` besides.
ChildProcess startOnUnit(SimRun& run, const std::string& dir, std::vector<std::string> arguments,
                         ProcessOptions options = {}) {
    arguments.insert(arguments.end(), {"--port", run.sim.ptyPath});
    options.arguments = arguments;
    options.environment["ZR48_PORTS"] = "";
    options.workingDirectory = dir;
    options.stderrPath = dir + "/stderr.txt";
    ChildProcess updater = startProcess(ZR48_UPDATE_BIN, options);
    closeInput(updater);
    return updater;
}

// One attempt of another unit, its two lines, as an earlier run wrote them.
std::string otherUnitsAttempt(int number) {
    const std::string id = "\"attempt\":\"other-" + std::to_string(number) + "\",\"serial\":\"ZR-0000000B\"";
    return "{\"record\":\"started\"," + id + ",\"port\":\"COM3\",\"start\":\"2026-01-05T09:00:00.000Z\"}\n" +
           "{\"record\":\"ended\"," + id +
           ",\"port\":\"COM3\",\"start\":\"2026-01-05T09:00:00.000Z\",\"result\":\"passed\",\"exitCode\":0}\n";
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
    // The short forms that the station page's search takes.
    for (const char* given : {"ZR48A0175C", " 48a0175c "}) {
        SCOPED_TRACE(given);
        std::string again;
        EXPECT_EQ(history(given, ledger, again), 0);
        EXPECT_EQ(again, shown);
    }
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
        ASSERT_TRUE(runBatchRow(run, dir.path(), arguments, c.simOptions, 20000)) << run.updater.output;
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
        {"history of no serial number", {"--history", "48A0175G", "--records", "ledger.jsonl"},
         "option '--history' needs a SERIAL as shown, such as ZR-12AB34CD, not '48A0175G'"},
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
ChildProcess startAppender(const std::string& ledger, const std::string& tag, int count, int longest,
                           ProcessOptions options = {}) {
    options.arguments = {ledger, tag, std::to_string(count), std::to_string(longest)};
    return startProcess(ZR48_APPEND_LINES, options);
}

// A new ledger of two short lines tagged A: its text.
std::string ledgerOfTwoLines(const std::string& ledger) {
    ChildProcess first = startAppender(ledger, "A", 2, 10);
    EXPECT_TRUE(waitForExit(first, 10000));
    const std::string text = readWholeFile(ledger);
    EXPECT_EQ(appendedLinesProblem(text, "A", 2), "");
    return text;
}

// A full disk's stand-in, `room` bytes past the end of `text`.
ProcessOptions roomFor(const std::string& text, long room, bool failing) {
    ProcessOptions options;
    options.fileSizeLimit = long(text.size()) + room;
    options.fileSizeLimitFails = failing;
    return options;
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

// A full disk (its stand-in: a file size limit) in the middle of an append:
// the part that went out is taken back, the ledger keeps only whole lines,
// and the next append, with room again, is whole.
TEST(LedgerAppend, AppendThatFailsPartWayIsTakenBack) {
    TempDir dir;
    const std::string ledger = dir.path() + "/ledger.jsonl";
    const std::string before = ledgerOfTwoLines(ledger);
    ChildProcess full = startAppender(ledger, "B", 2, 1000, roomFor(before, 20, true));
    ASSERT_TRUE(waitForExit(full, 10000));
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_NE(full.output.find("line 1: File too large"), std::string::npos) << full.output;
    EXPECT_EQ(readWholeFile(ledger), before);

    ChildProcess again = startAppender(ledger, "B", 2, 1000);
    ASSERT_TRUE(waitForExit(again, 10000));
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(appendedLinesProblem(readWholeFile(ledger), "AB", 2), "");
}

// An append cut off with its process (SIGXFSZ here, a power cut or an older
// program elsewhere) leaves a line without its end: the next append starts
// on a line of its own, and the cut line stays as it was.
TEST(LedgerAppend, LineCutShortIsLeftAloneAndTheNextStartsOnItsOwnLine) {
    TempDir dir;
    const std::string ledger = dir.path() + "/ledger.jsonl";
    const std::string before = ledgerOfTwoLines(ledger);
    ChildProcess cut = startAppender(ledger, "B", 1, 1000, roomFor(before, 20, false));
    ASSERT_TRUE(waitForExit(cut, 10000));
    EXPECT_EQ(cut.exitCode, 128 + SIGXFSZ);
    const std::string cutText = readWholeFile(ledger);
    ASSERT_EQ(cutText.size(), before.size() + 20);
    ASSERT_NE(cutText.back(), '\n');

    ChildProcess next = startAppender(ledger, "C", 2, 10);
    ASSERT_TRUE(waitForExit(next, 10000));
    EXPECT_EQ(next.exitCode, 0) << next.output;
    const std::string after = readWholeFile(ledger);
    ASSERT_EQ(after.compare(0, cutText.size(), cutText), 0) << after;
    ASSERT_GT(after.size(), cutText.size());
    EXPECT_EQ(after[cutText.size()], '\n');
    EXPECT_EQ(appendedLinesProblem(after.substr(cutText.size() + 1), "C", 2), "");
}

// The updater's ended line meets a full disk: one line on standard error and
// an unwritten event, the ledger as it was; once there is room, the next
// run's line is whole.
TEST(LedgerRun, FullDiskLeavesTheLedgerAsItWasAndTheNextRunAppendsAWholeLine) {
    TempDir dir;
    ASSERT_TRUE(dir.makeSubdirectory("later"));
    const std::string ledger = dir.path() + "/ledger.jsonl";
    std::string before;
    // Longer than the log of a run, which the limit must leave alone.
    for (int i = 0; i < 40; ++i) before += otherUnitsAttempt(i);
    dir.writeFile("ledger.jsonl", before);
    {
        SimRun run(dir.path());
        ASSERT_TRUE(startSim(run.sim, deviceWithVersions("3.1", "1.4"), dir.path()));
        const std::string events = dir.path() + "/events.jsonl";
        run.updater = startOnUnit(run, dir.path(), {"--batch", "--no", "--records", ledger, "--events", events},
                                  roomFor(before, 100, true));
        ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, 0);
        EXPECT_EQ(readWholeFile(dir.path() + "/stderr.txt"),
                  "zr48-update: cannot write to the ledger " + ledger + ": File too large\n");
        EXPECT_EQ(readWholeFile(ledger), before);
        const std::vector<json> told = ledgerRecords(events);
        ASSERT_GE(told.size(), 2u);
        const json& unwritten = told[told.size() - 2];
        EXPECT_EQ(unwritten, (json{{"event", "unwritten"},
                                   {"time", unwritten["time"]},
                                   {"record", "ended"},
                                   {"path", ledger},
                                   {"reason", "File too large"}}));
        EXPECT_EQ(told.back()["event"], "end");
    }
    const std::string later = dir.path() + "/later";
    SimRun run(later);
    ASSERT_TRUE(startSim(run.sim, deviceWithVersions("3.1", "1.4"), later));
    run.updater = startOnUnit(run, later, {"--batch", "--no", "--records", ledger});
    ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
    const std::vector<json> records = ledgerRecords(ledger);
    ASSERT_EQ(records.size(), 81u);
    EXPECT_EQ(records.back()["result"], "declined");
}

// A ledger whose last line was cut (a power cut, a disk that filled up
// under an older program): the run's line goes on a line of its own, and
// --history and --export-csv leave the cut line out with a warning and lose
// no line after it.
TEST(LedgerRun, LedgerWhoseLastLineWasCutLosesNoLineAfterIt) {
    TempDir dir;
    SimRun run(dir.path());
    const std::string ledger = dir.path() + "/ledger.jsonl";
    const std::string earlier =
        R"({"record":"ended","attempt":"earlier","serial":"ZR-48A0175C","port":"COM3","start":"2026-01-05T09:00:00.000Z","result":"failed","exitCode":5,"errors":["Updata3 Error"]})"
        "\n";
    const std::string cut = R"({"record":"ended","attempt":"cut","serial":"ZR-48A0175C","po)";
    dir.writeFile("ledger.jsonl", earlier + cut);
    ASSERT_TRUE(runBatchRow(run, dir.path(), {"--batch", "--no", "--records", ledger},
                            {"--software", "3.1", "--bootloader", "1.4"}, 20000))
        << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 0);
    const std::string text = readWholeFile(ledger);
    ASSERT_EQ(text.compare(0, earlier.size() + cut.size(), earlier + cut), 0) << text;
    ASSERT_EQ(text[earlier.size() + cut.size()], '\n') << text;
    const json declined = json::parse(text.substr(earlier.size() + cut.size() + 1), nullptr, false);
    EXPECT_EQ(declined["result"], "declined") << text;

    const std::string warning = "zr48-update: " + ledger + ": line 2 is no ledger record; left out\n";
    std::string shown, errors;
    EXPECT_EQ(history("ZR-48A0175C", ledger, shown, &errors), 0);
    EXPECT_EQ(errors, warning);
    EXPECT_NE(shown.find("ZR-48A0175C: 2 attempts in "), std::string::npos) << shown;
    EXPECT_NE(shown.find("  declined     exit 0  "), std::string::npos) << shown;

    std::string csv;
    EXPECT_EQ(readingRun({"--export-csv", "--records", ledger}, csv, &errors), 0);
    EXPECT_EQ(errors, warning);
    EXPECT_NE(csv.find("\r\n" + declined["start"].get<std::string>() + ",ZR-48A0175C,declined,0,"), std::string::npos)
        << csv;
}

// A new name in a folder is on the disk once the folder is: the ledger's
// folder when the ledger is made, the report's after each rename.
TEST(LedgerRun, FoldersAreSyncedWhenTheLedgerIsMadeAndAReportRenamedIntoPlace) {
    TempDir dir;
    for (const char* folder : {"ledgers", "reports", "attempts"}) ASSERT_TRUE(dir.makeSubdirectory(folder));
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, deviceWithVersions("3.3", "1.4"), dir.path()));
    const std::string notes = dir.path() + "/sync.txt";
    ProcessOptions options;
    options.environment = {{"LD_PRELOAD", ZR48_SYNC_SHIM},
                           {"ZR48_SYNC_SHIM_LOG", notes},
                           // The sanitizer build wants its runtime loaded first.
                           {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"}};
    run.updater = startOnUnit(run, dir.path(),
                              {"--batch", "--yes", "--records", "ledgers/ledger.jsonl", "--report", "reports/run.json",
                               "--report-dir", "attempts"},
                              options);
    ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 0);
    const std::string real = std::filesystem::canonical(dir.path()).string();
    std::vector<std::string> lines;
    std::istringstream text(readWholeFile(notes));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "sync-folder " + real + "/ledgers"), lines.end());
    size_t renames = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, 7, "rename ") != 0) continue;
        ++renames;
        const std::filesystem::path renamed = std::filesystem::path(dir.path()) / lines[i].substr(7);
        const std::string folder = std::filesystem::canonical(renamed.parent_path()).string();
        ASSERT_LT(i + 1, lines.size()) << lines[i];
        EXPECT_EQ(lines[i + 1], "sync-folder " + folder) << lines[i];
    }
    // The report at the start, after each step and at the end; the attempt's at the end.
    EXPECT_GE(renames, 3u);
    const json ended = ledgerRecords(dir.path() + "/ledgers/ledger.jsonl").back();
    EXPECT_EQ(ended["result"], "not due");
}

// Python's csv module reads an export: its rows, cell by cell.
std::vector<std::vector<std::string>> csvRows(const std::string& path) {
    ProcessOptions options;
    options.arguments = {"-c",
                         "import csv, json, sys\n"
                         "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                         "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                         path};
    std::string output;
    EXPECT_EQ(runToEnd("/usr/bin/python3", options, output, 20000), 0) << output;
    return json::parse(output, nullptr, false).get<std::vector<std::vector<std::string>>>();
}

// The finished attempts as CSV, oldest first, read back by a CSV reader
// that is not ours: every text as it was, quotes, commas, line ends and
// letters beyond ASCII included; --since leaves the earlier days out.
TEST(LedgerExport, FinishedAttemptsAsCsvReadBackByACsvReader) {
    TempDir dir;
    const std::string ledger = dir.path() + "/ledger.jsonl";
    const std::string lines[] = {
        // Interrupted: no row.
        R"({"record":"started","attempt":"a","serial":"ZR-0000000A","port":"COM3","host":"bench","start":"2026-12-14T08:00:00.000Z"})",
        R"({"record":"ended","attempt":"b","serial":"ZR-0000000B","slot":"Cradle 1","port":"/dev/ttyUSB0","host":"bench","operator":"Lee, \"night\" shift","start":"2026-12-16T10:00:05.000Z","end":"2026-12-16T10:03:00.000Z","durationSeconds":175.25,"result":"passed","exitCode":0,"before":{"software":"3.1","bootloader":"1.3"},"package":{"software":"3.2","bootloader":"1.4","sha256":"ab12"},"steps":{"search":"ok","Phase-1":"ok","verification":"ok"},"verified":true,"after":{"serial":"ZR-0000000B","software":"3.2","bootloader":"1.4"},"errors":[]})",
        R"({"record":"ended","attempt":"c","serial":"ZR-0000000A","port":"COM3","host":"bench","operator":"Zo\u00eb \u5f20\nline two","start":"2026-12-15T08:00:00.000Z","durationSeconds":8.085,"result":"failed","exitCode":5,"before":{"software":"3.3","bootloader":"1.3"},"package":{"software":"3.2","bootloader":"1.4","sha256":"ab12"},"steps":{"search":"ok","Phase-1":"ok","Phase-3":"failed","verification":"failed"},"errors":["ErrorCode_10","Updata Error,Updata3 Error"]})",
        R"({"record":"ended","attempt":"d","serial":"ZR-0000000C","port":"COM4","host":"bench","start":"2026-12-16T11:00:00.000Z","durationSeconds":3,"result":"failed","exitCode":null,"reason":"answered N, \"not today\"","verified":false,"after":{"serial":"ZR-0000BEEF","software":null,"bootloader":null}})",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    dir.writeFile("ledger.jsonl", text);
    const std::vector<std::string> header = {
        "time",    "serial",          "result",            "exit_code",        "slot",
        "port",    "host",            "operator",          "software_before",  "bootloader_before",
        "package_software", "package_bootloader", "package_sha256", "duration_s", "error",
        "attempt", "end",             "failed_step",       "after",            "reason"};
    const std::vector<std::string> c = {"2026-12-15T08:00:00.000Z", "ZR-0000000A", "failed", "5", "", "COM3", "bench",
                                        "Zo\xC3\xAB \xE5\xBC\xA0\nline two", "3.3", "1.3", "3.2", "1.4", "ab12",
                                        "8.085", "ErrorCode_10; Updata Error,Updata3 Error", "c",
                                        // The four columns after the first sixteen:
                                        "", "Phase-3", "", ""};
    const std::vector<std::string> b = {"2026-12-16T10:00:05.000Z", "ZR-0000000B", "passed", "0", "Cradle 1",
                                        "/dev/ttyUSB0", "bench", "Lee, \"night\" shift", "3.1", "1.3", "3.2", "1.4",
                                        "ab12", "175.25", "", "b", "2026-12-16T10:03:00.000Z", "", "3.2/1.4", ""};
    const std::vector<std::string> d = {"2026-12-16T11:00:00.000Z", "ZR-0000000C", "failed", "", "", "COM4", "bench",
                                        "", "", "", "", "", "", "3", "", "d", "", "", "ZR-0000BEEF",
                                        "answered N, \"not today\""};
    struct Case {
        const char* name;
        std::vector<std::string> since;
        std::vector<std::vector<std::string>> rows;
    } cases[] = {
        {"the whole ledger", {}, {header, c, b, d}},
        {"since a day", {"--since", "2026-12-16"}, {header, b, d}},
        {"since a day after the last", {"--since", "2026-12-17"}, {header}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = {"--export-csv", "--records", ledger};
        arguments.insert(arguments.end(), row.since.begin(), row.since.end());
        std::string csv, errors;
        ASSERT_EQ(readingRun(arguments, csv, &errors), 0) << errors;
        EXPECT_EQ(errors, "");
        EXPECT_EQ(csv.compare(0, 6, "time,s"), 0) << csv;
        dir.writeFile("export.csv", csv);
        EXPECT_EQ(csvRows(dir.path() + "/export.csv"), row.rows) << csv;
    }
}

// The export made piece by piece, from the rows' places, prints byte for
// byte what the export that held the whole ledger printed for the same
// ledger (kept in expected/: keys in other orders, a line cut short and one
// with a record glued to it, starts out of order and alike, quotes, commas
// and letters beyond ASCII), with --since and without.
TEST(LedgerExport, TheExportIsByteForByteWhatItWas) {
    const std::string folder = std::string(ZR48_SOURCE_DIR) + "/tests/e2e/expected/";
    const std::string ledger = folder + "export_ledger.jsonl";
    struct Case {
        const char* name;
        std::vector<std::string> since;
        const char* expected;
    } cases[] = {
        {"the whole ledger", {}, "export_ledger.csv"},
        {"since a day", {"--since", "2026-12-16"}, "export_ledger_since.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--export-csv", "--records", ledger};
        arguments.insert(arguments.end(), c.since.begin(), c.since.end());
        std::string csv, errors;
        ASSERT_EQ(readingRun(arguments, csv, &errors), 0) << errors;
        EXPECT_TRUE(csv == readWholeFile(folder + c.expected)) << csv;
        EXPECT_EQ(errors, "zr48-update: " + ledger + ": line 36 is no ledger record; left out\nzr48-update: " + ledger +
                              ": line 37 is no ledger record; left out\nzr48-update: " + ledger +
                              ": line 39 is no ledger record; left out\n");
    }
}

TEST(LedgerExport, ExportThatCannotBeMadeIsAUsageError) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {"without a ledger", {"--export-csv"}, "option '--export-csv' reads the ledger: give it with '--records FILE'"},
        {"a ledger that is not there", {"--export-csv", "--records", "none.jsonl"},
         "option '--records': cannot read none.jsonl: No such file or directory"},
        {"since without the export", {"--records", "l.jsonl", "--since", "2026-12-16"},
         "option '--since' chooses the attempts of '--export-csv'"},
        {"since no day", {"--export-csv", "--records", "l.jsonl", "--since", "2026-13-01"},
         "option '--since' needs a day as YYYY-MM-DD, not '2026-13-01'"},
        {"since a day that does not exist", {"--export-csv", "--records", "l.jsonl", "--since", "2027-02-30"},
         "option '--since' needs a day as YYYY-MM-DD, not '2027-02-30'"},
        {"since the 29th of February of a year that is no leap year",
         {"--export-csv", "--records", "l.jsonl", "--since", "2027-02-29"},
         "option '--since' needs a day as YYYY-MM-DD, not '2027-02-29'"},
        {"since the 31st of a month of 30 days", {"--export-csv", "--records", "l.jsonl", "--since", "2026-11-31"},
         "option '--since' needs a day as YYYY-MM-DD, not '2026-11-31'"},
        {"since a day written otherwise", {"--export-csv", "--records", "l.jsonl", "--since", "16.12.2026"},
         "option '--since' needs a day as YYYY-MM-DD, not '16.12.2026'"},
        {"with a history", {"--export-csv", "--history", "ZR-0000000A", "--records", "l.jsonl"},
         "options '--export-csv' and '--history' exclude each other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output, errors;
        EXPECT_EQ(readingRun(c.arguments, output, &errors), 2);
        EXPECT_EQ(output, "");
        EXPECT_EQ(errors.find("zr48-update: " + c.message + "\n"), 0u) << errors;
    }
}

}  // namespace

// The command line of the real updater against zr48-sim: usage errors that
// reach no port and no log, --help, --version, --list-ports, one run per exit
// code with --batch, --log and a --report that a strict JSON reader takes,
// the answer given with --yes/--no or from standard input, --port and its
// order, and the lines of --verbose that stay out of the log.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/expected/run_texts.h"
#include "harness/fault_matrix.h"
#include "harness/json_check.h"
#include "harness/pty_pair.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

const std::string USAGE_HINT = "Try 'zr48-update --help' for more information.\n";
const std::string NOT_FOUND = "No search to ZR48!! Follow the steps below to reconnect\n";
const std::string UP_TO_DATE_LINE = "ZR48 have the latest software!!  \n";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The updater with `arguments`, its standard error apart in dir/stderr.txt.
ChildProcess startWith(const std::vector<std::string>& arguments, const std::string& dir, const std::string& ports,
                       const std::string& input = "", bool closeInputAfter = true) {
    return startUpdaterWith(arguments, dir, ports, dir + "/stderr.txt", input, closeInputAfter);
}

// A terminal whose far end the test holds: whatever the updater sends it shows.
struct WatchedPort : PtyPair {
    WatchedPort() : PtyPair(O_NONBLOCK) {}
    bool received() const {
        pollfd p = {master, POLLIN, 0};
        return poll(&p, 1, 200) > 0 && (p.revents & POLLIN);
    }
};

// The files of a folder, by name.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A usage error writes nothing: no log, no report, no byte. Two names of one
// file for the report and the log are one too (the log would empty the
// report, or the report replace the log), and the file is left as it was.
TEST(OptionsUsage, AnUnknownOptionOrBadValueIsOneLineAndExitTwoBeforeAnything) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
        const char* existing = nullptr;   // a file that is there before the run
        const char* linkTo = nullptr;     // `existing` is a link to this file
    } cases[] = {
        {"unknown long option", {"--bogus"}, "unknown option '--bogus'"},
        {"unknown short option", {"-z"}, "unknown option '-z'"},
        {"a value for a flag", {"--batch=yes"}, "option '--batch' takes no value"},
        {"missing value", {"--port"}, "option '--port' needs a NAME"},
        {"an option where the value belongs", {"--port", "--batch"}, "option '--port' needs a NAME, not '--batch'"},
        {"empty value", {"--log", ""}, "option '--log' needs a PATH, not ''"},
        {"given twice", {"--report", "a.json", "--report", "b.json"}, "option '--report' given twice"},
        {"both answers", {"--yes", "--no"}, "options '--yes' and '--no' exclude each other"},
        {"info with an answer", {"--info", "--yes"}, "option '--info' answers N itself; leave out '--yes' and '--no'"},
        {"stray argument", {"--batch", "COM3"}, "unexpected argument 'COM3'"},
        {"report that cannot be written", {"--batch", "--report", "missing/r.json"},
         "option '--report': cannot write missing/r.json: No such file or directory"},
        {"report and log: one name", {"--log", "run.txt", "--report", "run.txt"},
         "options '--report' and '--log' name the same file"},
        {"report and log: two spellings", {"--log", "run.txt", "--report", "sub/../././run.txt"},
         "options '--report' and '--log' name the same file"},
        {"report and log: a link to the log", {"--log", "run.txt", "--report", "other.txt"},
         "options '--report' and '--log' name the same file", "other.txt", "run.txt"},
        {"report on the log without --log", {"--report", "Log.txt"}, "option '--report' names the log's file, Log.txt",
         "Log.txt"},
        // The ledger of years would be emptied by the event stream or the
        // log, or replaced by the report.
        {"ledger and events: one name", {"--records", "ledger.jsonl", "--events", "ledger.jsonl"},
         "options '--records' and '--events' name the same file", "ledger.jsonl"},
        {"ledger and events: through ./", {"--records", "ledger.jsonl", "--events", "./ledger.jsonl"},
         "options '--records' and '--events' name the same file", "ledger.jsonl"},
        {"ledger and events: a link to the ledger", {"--records", "ledger.jsonl", "--events", "link.jsonl"},
         "options '--records' and '--events' name the same file", "link.jsonl", "ledger.jsonl"},
        {"ledger and report: one name", {"--records", "ledger.jsonl", "--report", "ledger.jsonl"},
         "options '--records' and '--report' name the same file", "ledger.jsonl"},
        {"ledger and report: through ./", {"--records", "./ledger.jsonl", "--report", "ledger.jsonl"},
         "options '--records' and '--report' name the same file", "ledger.jsonl"},
        {"ledger and report: a link to the ledger", {"--records", "ledger.jsonl", "--report", "link.jsonl"},
         "options '--records' and '--report' name the same file", "link.jsonl", "ledger.jsonl"},
        {"ledger and log: one name", {"--records", "ledger.jsonl", "--log", "ledger.jsonl"},
         "options '--records' and '--log' name the same file", "ledger.jsonl"},
        {"ledger and log: through ./ and ..", {"--records", "ledger.jsonl", "--log", "./sub/../ledger.jsonl"},
         "options '--records' and '--log' name the same file", "ledger.jsonl"},
        {"ledger and log: a link to the ledger", {"--records", "link.jsonl", "--log", "ledger.jsonl"},
         "options '--records' and '--log' name the same file", "link.jsonl", "ledger.jsonl"},
        {"ledger on the log without --log", {"--records", "Log.txt"}, "option '--records' names the log's file, Log.txt",
         "Log.txt"},
        {"ledger not there yet and events", {"--records", "new.jsonl", "--events", "./new.jsonl"},
         "options '--records' and '--events' name the same file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(dir.makeSubdirectory("sub"));
        if (c.existing) dir.writeFile(c.linkTo ? c.linkTo : c.existing, "kept\n");
        if (c.linkTo) {
            ASSERT_EQ(symlink(c.linkTo, (dir.path() + "/" + c.existing).c_str()), 0);
        }
        std::vector<std::string> files = filesIn(dir.path());
        files.push_back("stderr.txt");
        std::sort(files.begin(), files.end());
        WatchedPort port;
        ASSERT_FALSE(port.path.empty());
        ChildProcess updater = startWith(c.arguments, dir.path(), port.path);
        ASSERT_TRUE(waitForExit(updater, 5000));
        EXPECT_EQ(updater.exitCode, 2);
        EXPECT_EQ(updater.output, "");
        EXPECT_EQ(readWholeFile(dir.path() + "/stderr.txt"), "zr48-update: " + c.message + "\n" + USAGE_HINT);
        EXPECT_EQ(filesIn(dir.path()), files) << "a log or a report was written";
        if (c.existing) {
            EXPECT_EQ(readWholeFile(dir.path() + "/" + c.existing), "kept\n");
        }
        EXPECT_FALSE(port.received()) << "a byte reached the port";
    }
}

TEST(OptionsInformation, HelpVersionAndListPortsPrintAndExitWithoutARun) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string ports;
        std::vector<std::string> shown;   // in this order on standard output
    } cases[] = {
        {"help: every option and every exit code",
         {"--help"},
         "",
         {"Usage: zr48-update [OPTION]...", "--port NAME", "--list-ports", "--yes", "--no", "--batch", "--info",
          "--log PATH", "--report FILE", "--verbose", "--version", "--help", "Exit codes:", " 0  ", " 1  ", " 2  ",
          " 3  ", " 4  ", " 5  ", "10  ", "11  "}},
        {"version: program, build and package as the version report shows it",
         {"-V"},
         "",
         {"zr48-update ", " (build ", ")\n",
          "Firmware package: software Ver 3.2, BootLoader Ver 1.4, language English\n"}},
        {"list-ports: in search order, the last of the list first",
         {"--list-ports"},
         "/dev/zr48-first:/dev/zr48-second:/dev/zr48-third",
         {"/dev/zr48-third", "\n/dev/zr48-second", "\n/dev/zr48-first"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ChildProcess updater = startWith(c.arguments, dir.path(), c.ports);
        ASSERT_TRUE(waitForExit(updater, 5000));
        EXPECT_EQ(updater.exitCode, 0);
        size_t from = 0;
        for (const std::string& text : c.shown) {
            size_t at = updater.output.find(text, from);
            EXPECT_NE(at, std::string::npos) << "\"" << text << "\" missing or out of order:\n" << updater.output;
            if (at != std::string::npos) from = at + text.size();
        }
        EXPECT_EQ(readWholeFile(dir.path() + "/stderr.txt"), "");
        EXPECT_FALSE(exists(dir.path() + "/Log.txt"));
    }
}

// One --batch run per way it can end: its exit code, the lines that say
// why on the console and in the log given with --log, and the report.
struct ExitRow {
    const char* name;
    std::vector<std::string> simOptions;   // empty: no device, no port
    std::vector<std::string> arguments;    // besides --batch, --log and --report
    std::string input;
    int exitCode;
    std::vector<std::string> shown;        // in this order, on the console and in the log
    const char* answer;                    // the byte the device received, "null" when none
    std::vector<int> failedSteps;          // indexes in the report's steps
    const char* stepError;                 // an error line of the first failed step in the report
    bool halted;
    bool logIsConsole = true;              // false where console-only texts of the link show
};

void PrintTo(const ExitRow& row, std::ostream* out) { *out << row.name; }

class OptionsExitCodeTest : public ::testing::TestWithParam<ExitRow> {};

TEST_P(OptionsExitCodeTest, BatchRunEndsWithItsCodeLogAndReport) {
    const ExitRow& row = GetParam();
    TempDir dir;
    SimRun run(dir.path());
    std::vector<std::string> arguments = {"--batch", "--log", "run.log", "--report", "run.json"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    std::string ports;
    if (!row.simOptions.empty()) {
        std::vector<std::string> simOptions = row.simOptions;
        simOptions.insert(simOptions.end(), {"--linger-ms", "3000"});
        ASSERT_TRUE(startSim(run.sim, simOptions, dir.path()));
        arguments.insert(arguments.end(), {"--port", run.sim.ptyPath});
        // --port wins over this.
        ports = dir.path() + "/not-a-port";
    }
    run.updater = startWith(arguments, dir.path(), ports, row.input, false);
    // Nothing waits for a key: standard input stays open, and the run ends anyway.
    ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, row.exitCode) << run.updater.output;

    size_t from = 0;
    for (const std::string& text : row.shown) {
        size_t at = run.updater.output.find(text, from);
        EXPECT_NE(at, std::string::npos) << "\"" << text << "\" missing or out of order:\n" << run.updater.output;
        if (at != std::string::npos) from = at;
    }
    std::string log = readWholeFile(dir.path() + "/run.log");
    if (row.logIsConsole) {
        EXPECT_EQ(log, run.updater.output);
    }
    EXPECT_NE(log.find(row.shown.back()), std::string::npos);
    EXPECT_FALSE(exists(dir.path() + "/Log.txt"));
    EXPECT_EQ(readWholeFile(dir.path() + "/stderr.txt"), "");

    std::string report = readWholeFile(dir.path() + "/run.json");
    std::string error;
    EXPECT_TRUE(isStrictAsciiJson(report, error)) << error << "\n" << report;
    EXPECT_EQ(jsonField(report, "exitCode"), std::to_string(row.exitCode));
    EXPECT_EQ(jsonField(report, "halted"), row.halted ? "true" : "false");
    EXPECT_EQ(jsonField(report, "programVersion").empty(), false);
    EXPECT_EQ(jsonField(report, "package.software"), "3.2");
    for (int step = 0; step < 7; ++step) {
        std::string status = jsonField(report, "steps." + std::to_string(step) + ".status");
        bool failed = std::find(row.failedSteps.begin(), row.failedSteps.end(), step) != row.failedSteps.end();
        EXPECT_EQ(status == "failed", failed) << "step " << step << "\n" << report;
    }
    if (!row.failedSteps.empty()) {
        std::string errors = jsonField(report, "steps." + std::to_string(row.failedSteps[0]) + ".errors");
        EXPECT_NE(errors.find(row.stepError), std::string::npos) << report;
    }
    if (row.simOptions.empty()) {
        EXPECT_EQ(jsonField(report, "port"), "null");
        return;
    }
    EXPECT_EQ(jsonField(report, "port"), run.sim.ptyPath);
    std::string simReport = run.report();
    EXPECT_EQ(jsonField(simReport, "answer"), row.answer) << simReport;
    EXPECT_EQ(jsonField(simReport, "violationCount"), "0") << simReport;
    if (std::string(row.answer) != "AA") {
        EXPECT_EQ(jsonField(simReport, "phaseBytes"), "[]");
    }
}

const ExitRow EXIT_ROWS[] = {
    {"NothingDueExitsZero", {"--software", "3.3", "--bootloader", "1.4"}, {"--yes"}, "", 0,
     {UP_TO_DATE_LINE, expected::PRESS_ANY_KEY}, "EE", {}, "", false},
    {"DeclinedWithNoExitsZero", {"--software", "3.1", "--bootloader", "1.4"}, {"--no"}, "", 0,
     {expected::promptAnswered('N'), expected::PRESS_ANY_KEY}, "EE", {}, "", false},
    {"BatchTakesTheAnswerFromStandardInput", {"--software", "3.1", "--bootloader", "1.4"}, {}, "n", 0,
     {expected::promptAnswered('n'), expected::PRESS_ANY_KEY}, "EE", {}, "", false},
    {"AuthenticationFailedExitsOne", identity(SOFTWARE_CURRENT, V2, {"challenge-nak"}), {"--yes"}, "", 1,
     {expected::promptAnswered('Y'), "Updated 0%\n", "ErrorCode_12\n"}, "AA", {3}, "ErrorCode_12", false, false},
    {"DeviceNotFoundExitsThree", {}, {}, "", 3, {"Search ZR48.\n", NOT_FOUND}, "", {0}, "", true},
    {"DeviceFaultExitsFour", {"--status", "DD"}, {"--yes"}, "", 4, {"Search ZR48.\n..", "ErrorCode_1\n"}, "null", {1},
     "ErrorCode_1", true},
    // The first byte the identification misses ends the run there. Without
    // --batch this run goes on and ends normally after its key, as if nothing
    // were due.
    {"NoReplyBeforeTheAnswerExitsFour", {"--fault", "close-after=6"}, {"--yes"}, "", 4,
     {"ErrorCode_13\n"}, "null", {1}, "ErrorCode_13", true, false},
    {"FailedPhaseExitsFive", identity(SOFTWARE_CURRENT, V1, {"boot-erase-echo=wrong"}), {"--yes"}, "", 5,
     {expected::promptAnswered('Y'), "Phase-3\n", "ErrorCode_10\n", ",Updata3 Error\n"}, "AA", {6},
     "Updata3 Error", true},
    {"InfoWithAnUpdateDueExitsTen", {"--software", "3.1", "--bootloader", "1.4"}, {"--info"}, "", 10,
     {expected::newVersions(false), expected::promptAnswered('N'), expected::PRESS_ANY_KEY}, "EE", {}, "", false},
    {"InfoWithNothingDueExitsZero", {"--software", "3.3", "--bootloader", "1.4"}, {"--info"}, "", 0,
     {UP_TO_DATE_LINE, expected::PRESS_ANY_KEY}, "EE", {}, "", false},
};

std::string exitRowName(const ::testing::TestParamInfo<ExitRow>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Batch, OptionsExitCodeTest, ::testing::ValuesIn(EXIT_ROWS), exitRowName);

// --info tells a package that brings something newer (10) from one that
// would only send the device's own software again (11), and the report says
// what was compared.
TEST(OptionsInfo, ExitCodeTellsANewerPackageFromTheSameSoftware) {
    struct Case {
        const char* name;
        std::string software, bootloader;   // the device's; the package holds 3.2 and 1.4
        int exitCode;
        const char* softwareReason;
        const char* bootloaderReason;
    } cases[] = {
        {"same software, same bootloader", "3.2", "1.4", 11, "same version", "same version"},
        {"same software, older bootloader", "3.2", "1.3", 10, "same version", "package newer"},
        {"erased software", "blank", "1.4", 10, "device blank", "same version"},
        // Cut after its erase: the bootloader reads as the newest of all, and is due.
        {"erased bootloader", "3.2", "blank", 10, "same version", "device blank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimRun run(dir.path());
        ASSERT_TRUE(startSim(run.sim, {"--software", c.software, "--bootloader", c.bootloader, "--linger-ms", "3000"},
                             dir.path()));
        run.updater = startWith({"--info", "--batch", "--report", "run.json"}, dir.path(), run.sim.ptyPath);
        ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, c.exitCode) << run.updater.output;
        const std::string report = readWholeFile(dir.path() + "/run.json");
        EXPECT_EQ(jsonField(report, "due.software"), "true") << report;
        EXPECT_EQ(jsonField(report, "due.softwareReason"), c.softwareReason) << report;
        EXPECT_EQ(jsonField(report, "due.bootloaderReason"), c.bootloaderReason) << report;
        EXPECT_EQ(jsonField(report, "exitCode"), std::to_string(c.exitCode));
        // Asked, never updated: the device got the decline.
        EXPECT_EQ(jsonField(run.report(), "answer"), "EE");
    }
}

// --yes and --no are typed keys as far as the console and the log can tell,
// and without --batch the final key is still waited for.
TEST(OptionsAnswer, GivenAnswerIsShownAndLoggedAsIfTyped) {
    using namespace expected;
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, deviceWithVersions("3.1", "1.4"), dir.path()));
    run.updater = startWith({"--no"}, dir.path(), run.sim.ptyPath, "", false);
    const std::string shown =
        START + currentVersions("48A0175C", "1.4", "3.1") + newVersions(false) + promptAnswered('N') + PRESS_ANY_KEY;
    ASSERT_TRUE(waitForOutput(run.updater, PRESS_ANY_KEY, 20000)) << run.updater.output;
    EXPECT_TRUE(keyEndsRun(run.updater, 2500)) << "no wait for the final key";
    EXPECT_EQ(run.updater.exitCode, 0);
    EXPECT_EQ(run.updater.output, shown);
    EXPECT_EQ(run.log(), shown);
    EXPECT_EQ(jsonField(run.report(), "answer"), "EE");
}

// The search tries the --port list from its end, as it does the system's
// list; --verbose tells each try and why a port would not open, on standard
// error only.
TEST(OptionsPorts, PortListReplacesTheSystemsAndIsTriedLastFirst) {
    struct Case {
        const char* name;
        bool simFirst;           // the simulator's port given first, the missing one after it
        std::string tries;       // the points after the search line
        bool missingTried;
    } cases[] = {
        {"device given last: found at the first try", false, "..", false},
        {"device given first: the missing port is tried before it", true, "....", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimRun run(dir.path());
        ASSERT_TRUE(startSim(run.sim, {"--linger-ms", "3000"}, dir.path()));
        const std::string missing = dir.path() + "/unplugged";
        std::vector<std::string> arguments = {"--info", "--batch", "--verbose"};
        for (const std::string& port : c.simFirst ? std::vector<std::string>{run.sim.ptyPath, missing}
                                                  : std::vector<std::string>{missing, run.sim.ptyPath})
            arguments.insert(arguments.end(), {"--port", port});
        // The system's list is not read: a device there would be found first.
        run.updater = startWith(arguments, dir.path(), dir.path() + "/system-port");
        ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, 10) << run.updater.output;
        EXPECT_EQ(run.updater.output.find(expected::START.substr(0, expected::START.size() - 2) + c.tries + " \n"),
                  0u)
            << run.updater.output;

        std::string stderrText = readWholeFile(dir.path() + "/stderr.txt");
        std::string verbose = "zr48-update: trying " + run.sim.ptyPath + "\n";
        if (c.missingTried) {
            verbose = "zr48-update: trying " + missing + "\n" + "zr48-update: " + missing +
                      ": cannot open: No such file or directory (vanished: the port is not there; unplugged?)\n" +
                      verbose;
        }
        EXPECT_EQ(stderrText, verbose);
        EXPECT_EQ(run.log(), run.updater.output) << "verbose lines reached the log";
        EXPECT_EQ(jsonField(run.report(), "answer"), "EE");
    }
}

// Ports none of which is there: "no such port" and exit 3 at once, with or
// without --batch, and no log, report or ledger line; the system's port list
// is not searched in their place.
TEST(OptionsPorts, PortsNoneOfWhichIsThereEndTheRunAtOnce) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* said;
    } cases[] = {
        {.name = "one port, --batch",
         .arguments = {"--batch", "--port", "PORT1"},
         .said = "zr48-update: no such port: PORT1\n"},
        {.name = "two ports, asking Y/N",
         .arguments = {"--report", "run.json", "--records", "ledger.jsonl", "--port", "PORT1", "--port", "PORT2"},
         .said = "zr48-update: no such port: PORT1, PORT2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimRun run(dir.path());
        // A unit on the system's list, which --port replaces.
        ASSERT_TRUE(startSim(run.sim, {"--linger-ms", "3000"}, dir.path()));
        std::vector<std::string> arguments;
        for (std::string argument : c.arguments) {
            if (argument.rfind("PORT", 0) == 0) argument = dir.path() + "/unplugged" + argument.substr(4);
            arguments.push_back(argument);
        }
        std::string said = c.said;
        for (const char* number : {"1", "2"}) {
            const size_t at = said.find(std::string("PORT") + number);
            if (at != std::string::npos) said.replace(at, 5, dir.path() + "/unplugged" + number);
        }
        const auto start = std::chrono::steady_clock::now();
        run.updater = startWith(arguments, dir.path(), run.sim.ptyPath);
        ASSERT_TRUE(waitForExit(run.updater, 5000)) << run.updater.output;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(run.updater.exitCode, 3);
        EXPECT_EQ(run.updater.output, "");
        EXPECT_EQ(readWholeFile(dir.path() + "/stderr.txt"), said);
        for (const char* file : {"Log.txt", "run.json", "ledger.jsonl"}) EXPECT_FALSE(exists(dir.path() + "/" + file)) << file;
    }
}

// A log path that cannot be created gets the warning Log.txt would get, and the run goes on.
TEST(OptionsLog, UncreatableLogPathWarnsAndTheRunGoesOn) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, {"--linger-ms", "3000"}, dir.path()));
    const std::string path = dir.path() + "/missing/run.log";
    run.updater = startWith({"--info", "--batch", "--log", path}, dir.path(), run.sim.ptyPath);
    ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 10);
    const std::string warning =
        "Warning: cannot create " + path + " (No such file or directory); this run is not logged.\n";
    EXPECT_EQ(run.updater.output.find(warning + expected::START), 0u) << run.updater.output;
    EXPECT_FALSE(exists(dir.path() + "/Log.txt"));
}

// A run that is killed leaves the report of the last step it finished,
// whole: written beside the file and renamed over it after every step.
TEST(OptionsReport, KilledRunLeavesTheReportOfItsFinishedSteps) {
    TempDir dir;
    SimRun run(dir.path());
    // Software newer, bootloader due: both software phases are skipped, and
    // Phase-3 sends its blocks for some seconds, each answered 20 ms late.
    const std::vector<std::string> device = {"--software",   "3.3", "--bootloader", "1.3",
                                             "--latency-ms", "20", "--linger-ms", "3000"};
    ASSERT_TRUE(startSim(run.sim, device, dir.path()));
    run.updater = startWith({"--batch", "--yes", "--report", "run.json", "--log", "run.log"}, dir.path(),
                            run.sim.ptyPath);
    // Killed while Phase-3 is under way.
    ASSERT_TRUE(waitForOutput(run.updater, "Phase-3\nUpdated 11%\nUpdated 22%\n", 30000)) << run.updater.output;
    killProcess(run.updater);
    const std::string simReport = run.report();
    EXPECT_EQ(jsonField(simReport, "phaseBytes"), "[\"1F\", \"2F\", \"F3\"]") << simReport;
    EXPECT_EQ(jsonField(simReport, "boot"), "incomplete") << "not killed mid-transfer";

    const std::string report = readWholeFile(dir.path() + "/run.json");
    std::string error;
    ASSERT_TRUE(isStrictAsciiJson(report, error)) << error << "\n" << report;
    const char* const statuses[] = {"ok", "ok", "ok", "ok", "skipped", "skipped", "not run"};
    for (int step = 0; step < 7; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        EXPECT_EQ(jsonField(report, "steps." + std::to_string(step) + ".status"), statuses[step]) << report;
    }
    EXPECT_EQ(jsonField(report, "answer"), "yes");
    EXPECT_EQ(jsonField(report, "due.bootloader"), "true");
    EXPECT_EQ(jsonField(report, "halted"), "false");
    EXPECT_EQ(jsonField(report, "exitCode"), "null");
    EXPECT_FALSE(exists(dir.path() + "/run.json.tmp"));
}

// The report of a run that found no unit, read back from where it went.
std::string reportOfRunWithoutUnit(const std::string& dir, const std::string& reportPath, std::string& output) {
    ChildProcess updater = startWith({"--batch", "--report", reportPath}, dir, "");
    EXPECT_TRUE(waitForExit(updater, 20000)) << updater.output;
    EXPECT_EQ(updater.exitCode, 3);
    output = updater.output;
    return readWholeFile(dir + "/stderr.txt");
}

// Through a symbolic link the report is written to the file the link leads
// to, and the link stays: also to a file that is not there yet.
TEST(OptionsReport, ReportThroughALinkWritesTheFileItLeadsTo) {
    TempDir dir;
    ASSERT_TRUE(dir.makeSubdirectory("kept"));
    struct Case {
        const char* name;
        const char* link;
        const char* target;   // relative to the link's folder
        bool targetThere;
    } cases[] = {
        {"to a report there", "run.json", "kept/run.json", true},
        {"to a report not there yet", "new.json", "kept/new.json", false},
        {"to a link to a report", "twice.json", "run.json", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.targetThere && !exists(dir.path() + "/" + c.target)) dir.writeFile(c.target, "old\n");
        ASSERT_EQ(symlink(c.target, (dir.path() + "/" + c.link).c_str()), 0);
        std::string output;
        EXPECT_EQ(reportOfRunWithoutUnit(dir.path(), c.link, output), "");
        EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/" + c.link)) << "the link was replaced";
        const std::string report = readWholeFile(dir.path() + "/kept/" + std::filesystem::path(c.target).filename().string());
        EXPECT_EQ(jsonField(report, "exitCode"), "3") << report;
        EXPECT_FALSE(exists(dir.path() + "/" + c.link + ".tmp"));
    }
}

// A stream cannot be replaced step by step: a terminal, a pipe or a FIFO
// gets the report once, at the end, after what the console showed.
TEST(OptionsReport, ReportToAStreamIsWrittenThereOnceAtTheEnd) {
    TempDir dir;
    // Standard output (a pipe here) through a link made as /dev/stdout is:
    // a program that took it for a file would replace the link, and as root
    // the system's own /dev/stdout.
    ASSERT_EQ(symlink("/proc/self/fd/1", (dir.path() + "/stdout").c_str()), 0);
    std::string output;
    EXPECT_EQ(reportOfRunWithoutUnit(dir.path(), "stdout", output), "");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/stdout"));
    const size_t report = output.find("{\n");
    ASSERT_NE(report, std::string::npos) << output;
    EXPECT_NE(output.rfind(NOT_FOUND, report), std::string::npos) << "the console's text comes first:\n" << output;
    EXPECT_EQ(jsonField(output.substr(report), "exitCode"), "3") << output;
    EXPECT_EQ(output.find("\"exitCode\"", output.find("\"exitCode\"") + 1), std::string::npos)
        << "more than one report:\n" << output;

    // A FIFO, its reader there from the start.
    const std::string fifo = dir.path() + "/report.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string read;
    std::thread reader([&] { read = readWholeFile(fifo); });
    EXPECT_EQ(reportOfRunWithoutUnit(dir.path(), fifo, output), "");
    reader.join();
    std::string error;
    EXPECT_TRUE(isStrictAsciiJson(read, error)) << error << "\n" << read;
    EXPECT_EQ(jsonField(read, "exitCode"), "3") << read;
    EXPECT_EQ(read.find("\"exitCode\"", read.find("\"exitCode\"") + 1), std::string::npos) << read;
}

// The reader that checks the reports finds what lenient readers forgive.
TEST(OptionsReport, StrictJsonReaderRefusesWhatOtherReadersWould) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"{\"a\": [1, -2.5e3, \"x\\u00E9\", true, null], \"b\": {}}", true},
        {"{\"a\": 1,}", false},
        {"{\"a\": 1, \"a\": 2}", false},
        {"{\"a\": \"tab\there\"}", false},
        {"{\"a\": 01}", false},
        {"{\"a\": nul}", false},
        {"{\"a\": 1} x", false},
        {"{\"a\": \"\\x\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(isStrictJson(c.text, error), c.valid) << error;
    }
}

}  // namespace

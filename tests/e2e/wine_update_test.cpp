// zr48-update.exe under Wine against zr48-sim: the port found through the
// Windows port list, a full update whose log matches the Linux build's byte
// for byte apart from line ends, a declined update, and a device that is not
// there. scripts/test-windows runs these with ZR48_WINDOWS_EXE set; without
// it (the Linux test run) they are skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/sim_harness.h"
#include "harness/wine.h"
#include "support/temp_dir.h"

namespace {

// Quiet time after which a live updater counts as halted or waiting for a key.
constexpr int QUIET_MS = 3000;
// Wine's start in a fresh prefix comes on top of the run itself.
constexpr int WINE_START_MS = 30000;

const std::string RULE = "\n========================================================\n";
const std::string RECONNECT = RULE +
                              "No search to ZR48!! Follow the steps below to reconnect\n\n"
                              "\t1.Make sure the USB cable is connected\n"
                              "\t2.Reboot the ZR48\n"
                              "\t3.wait to 30seconds\n"
                              "\t4.Reboot the ZR48's Updata Softwave to reSearch ZR48\n" +
                              RULE;
const std::string LAST_NOTICE_LINE = "After completion,press any key to close the upgrade software.\n";

// A text file as the Windows C runtime writes it.
std::string withCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string prefixRoot() { return windowsExecutable() + ".wine"; }

class WineUpdateTest : public ::testing::Test {
protected:
    // One prefix made by wineboot per test run (about 12 s), copied for each
    // test (well under a second): a fresh prefix per test would cost the
    // boot every time.
    static void SetUpTestSuite() {
        if (windowsExecutable().empty() || !isFile(windowsExecutable())) return;
        basePrefixReady_ = createWinePrefix(prefixRoot() + "/base", basePrefixError_);
    }

    void SetUp() override {
        if (windowsExecutable().empty()) GTEST_SKIP() << "ZR48_WINDOWS_EXE is not set; scripts/test-windows runs these";
        // Set but wrong: the Windows stage must fail, not pass with nothing run.
        ASSERT_TRUE(isFile(windowsExecutable())) << "ZR48_WINDOWS_EXE=" << windowsExecutable() << " does not exist";
        ASSERT_TRUE(basePrefixReady_) << basePrefixError_;
        newSession();
    }

    void TearDown() override { session_.reset(); }

    // A prefix of its own, nothing mapped, Wine not yet started in it.
    void newSession() {
        session_.reset();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A name never used before in this run: a prefix removed a moment
        // ago may still have Wine's server finishing in it.
        static int sessions = 0;
        std::string name = std::string(info->name()) + "-" + std::to_string(++sessions);
        session_.reset(new WineSession(prefixRoot() + "/base", prefixRoot() + "/" + name));
    }

    std::unique_ptr<WineSession> session_;
    static bool basePrefixReady_;
    static std::string basePrefixError_;
};

bool WineUpdateTest::basePrefixReady_ = false;
std::string WineUpdateTest::basePrefixError_;

TEST_F(WineUpdateTest, FullUpdateInVariant2MatchesTheLinuxRun) {
    const std::vector<std::string> device = {"--software", "3.1", "--bootloader", "1.3"};
    TempDir windowsDir, linuxDir;
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, device, windowsDir.path()));
    ASSERT_TRUE(session_->mapPort("COM5", sim.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;
    EXPECT_EQ(session_->serialPorts(), std::vector<std::string>{"COM5"});

    // The same case on the Linux build, alongside.
    SimRun linuxRun(linuxDir.path());
    ASSERT_TRUE(linuxRun.start(device, "Y", false));
    ChildProcess updater = session_->run(windowsExecutable(), windowsDir.path(), "Y", false);

    EXPECT_TRUE(waitForSimEnd(sim, 150000 + WINE_START_MS)) << updater.output;
    EXPECT_TRUE(waitForSimEnd(linuxRun.sim, 150000)) << linuxRun.updater.output;
    std::string report = finishSim(sim);
    EXPECT_EQ(jsonField(report, "variant"), "2");
    EXPECT_EQ(jsonField(report, "answer"), "AA");
    EXPECT_EQ(jsonField(report, "spi"), "identical") << report;
    EXPECT_EQ(jsonField(report, "app"), "identical");
    EXPECT_EQ(jsonField(report, "boot"), "identical");
    EXPECT_EQ(jsonField(report, "phaseBytes"), "[\"F1\", \"FD\", \"F2\", \"FD\", \"F3\", \"FD\"]");
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;

    // The notice follows the last PHASE_OK at once; then the bootloader wait,
    // during which nothing more is shown or logged.
    ASSERT_TRUE(waitForOutput(updater, withCrLf(LAST_NOTICE_LINE), 10000)) << updater.output;
    ASSERT_TRUE(waitForOutput(linuxRun.updater, LAST_NOTICE_LINE, 10000)) << linuxRun.updater.output;
    EXPECT_FALSE(updater.exited) << "the bootloader wait ended early";
    std::string linuxLog = linuxRun.log();
    ASSERT_EQ(linuxLog.find('\r'), std::string::npos);
    EXPECT_NE(linuxLog.find("Search ZR48.\n.. \n"), std::string::npos) << linuxLog;
    EXPECT_NE(linuxLog.find("Phase-3\n"), std::string::npos);
    EXPECT_EQ(readWholeFile(windowsDir.path() + "/Log.txt"), withCrLf(linuxLog));
    EXPECT_EQ(updater.output, withCrLf(linuxRun.updater.output));
    killProcess(updater);
}

// The device never echoes the bootloader erase: the updater's 60 s limit on
// that byte rests on the port's read time-outs, which must return without a
// byte (a read profile that waits for a byte holds the run here for good).
// The simulator stays on the line meanwhile: the time-out, not a vanished
// port, has to end the phase. Everything up to the error line is as on Linux.
TEST_F(WineUpdateTest, WithheldEraseEchoTimesOutAsOnLinux) {
    const std::vector<std::string> device = {"--software", "3.3", "--bootloader", "1.3", "--fault",
                                             "boot-erase-echo=missing", "--idle-ms", "300000"};
    const std::string errorLine = ",Updata3 Error\n";
    TempDir windowsDir, linuxDir;
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, device, windowsDir.path()));
    ASSERT_TRUE(session_->mapPort("COM3", sim.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;

    SimRun linuxRun(linuxDir.path());
    ASSERT_TRUE(linuxRun.start(device, "Y", false));
    ChildProcess updater = session_->run(windowsExecutable(), windowsDir.path(), "Y", false);

    ASSERT_TRUE(waitForOutput(linuxRun.updater, errorLine, 90000)) << linuxRun.updater.output;
    ASSERT_TRUE(waitForOutput(updater, withCrLf(errorLine), 90000 + WINE_START_MS)) << updater.output;
    EXPECT_EQ(waitForExitOrHalt(updater, QUIET_MS, 20000), RunEnd::HALTED);
    EXPECT_NE(updater.output.find("ErrorCode_13\r\nErrorCode_10\r\n"), std::string::npos) << updater.output;
    EXPECT_EQ(readWholeFile(windowsDir.path() + "/Log.txt"), withCrLf(linuxRun.log()));
    EXPECT_EQ(updater.output, withCrLf(linuxRun.updater.output));
    std::string report = finishSim(sim);
    EXPECT_EQ(jsonField(report, "boot"), "incomplete") << report;
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    killProcess(updater);
}

TEST_F(WineUpdateTest, DeclinedUpdateSendsNakAndExitsAfterAKey) {
    // A five-letter name: opened through the \\.\ device namespace.
    const std::vector<std::string> device = {"--software", "3.1", "--bootloader", "1.3", "--linger-ms", "60000"};
    TempDir windowsDir, linuxDir;
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, device, windowsDir.path()));
    ASSERT_TRUE(session_->mapPort("COM12", sim.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;
    EXPECT_EQ(session_->serialPorts(), std::vector<std::string>{"COM12"});

    SimRun linuxRun(linuxDir.path());
    ASSERT_TRUE(linuxRun.start(device, "N", false));
    ChildProcess updater = session_->run(windowsExecutable(), windowsDir.path(), "N", false);

    // The bootloader was due: no prompt line, but the run waits for a key.
    EXPECT_EQ(waitForExitOrHalt(updater, QUIET_MS, 20000 + WINE_START_MS), RunEnd::HALTED) << updater.output;
    EXPECT_EQ(linuxRun.waitForUpdater(QUIET_MS, 20000), RunEnd::HALTED) << linuxRun.updater.output;
    writeInput(updater, "k");
    EXPECT_TRUE(waitForExit(updater, 5000)) << updater.output;
    EXPECT_EQ(updater.exitCode, 0);

    std::string report = finishSim(sim);
    EXPECT_EQ(jsonField(report, "answer"), "EE") << report;
    EXPECT_EQ(jsonField(report, "authentication.started"), "false");
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;

    std::string linuxLog = linuxRun.log();
    EXPECT_NE(linuxLog.find("Search ZR48.\n.. \n"), std::string::npos) << linuxLog;
    EXPECT_NE(linuxLog.find("\nN\n"), std::string::npos) << linuxLog;
    EXPECT_EQ(readWholeFile(windowsDir.path() + "/Log.txt"), withCrLf(linuxLog));
    EXPECT_EQ(updater.output, withCrLf(linuxRun.updater.output));
    killProcess(updater);
}

TEST_F(WineUpdateTest, NoDeviceShowsTheReconnectStepsAndHalts) {
    struct Case {
        const char* name;
        const char* comName;   // "" maps nothing
        bool portTried;        // ".." for every try of the listed port
    } cases[] = {
        {"no port listed", "", false},
        {"a listed port whose device is gone", "COM7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newSession();
        TempDir dir;
        if (c.comName[0]) {
            ASSERT_TRUE(session_->mapPort(c.comName, dir.path() + "/unplugged-tty"));
        }
        ASSERT_TRUE(session_->start()) << session_->error;
        std::vector<std::string> expectedPorts;
        if (c.comName[0]) expectedPorts.push_back(c.comName);
        EXPECT_EQ(session_->serialPorts(), expectedPorts);

        ChildProcess updater = session_->run(windowsExecutable(), dir.path(), "", false);
        // Budget 5 s per listed port; an empty list fails once the clock moves.
        ASSERT_EQ(waitForExitOrHalt(updater, QUIET_MS, 20000 + WINE_START_MS), RunEnd::HALTED) << updater.output;
        const std::string shown = updater.output;
        const std::string start = withCrLf("<<ZR48 update software  V1.7>>\n\nSearch ZR48.\n");
        ASSERT_EQ(shown.compare(0, start.size(), start), 0) << shown;
        std::string tries = shown.substr(start.size(), shown.size() - start.size() - withCrLf(RECONNECT).size());
        EXPECT_EQ(tries.empty(), !c.portTried) << tries;
        EXPECT_EQ(tries.find_first_not_of('.'), std::string::npos) << tries;
        EXPECT_EQ(shown.substr(shown.size() - withCrLf(RECONNECT).size()), withCrLf(RECONNECT));
        EXPECT_EQ(readWholeFile(dir.path() + "/Log.txt"), shown);

        // Halted: a key changes nothing, the process stays until it is ended.
        writeInput(updater, "k");
        EXPECT_FALSE(waitForExit(updater, 2000));
        EXPECT_EQ(updater.output, shown);
        killProcess(updater);
    }
}

}  // namespace

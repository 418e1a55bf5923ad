// zr48-update.exe under Wine against zr48-sim: the port found through the
// Windows port list, a full update whose log matches the Linux build's byte
// for byte apart from line ends, a declined update, a device that is not
// there, engineering mode, the Chinese package (redirected, and on a console
// read back from its screen), a port held by another program, and a ledger
// named again in another case.
// scripts/test-windows runs these with ZR48_WINDOWS_EXE set; without it (the
// Linux test run) they are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/engineering_switch.h"
#include "device_keys.h"
#include "e2e/expected/run_texts.h"
#include "harness/appended_lines.h"
#include "harness/event_stream.h"
#include "harness/http_client.h"
#include "harness/json_check.h"
#include "harness/pty_pair.h"
#include "harness/sim_harness.h"
#include "harness/station_rack.h"
#include "harness/update_run.h"
#include "harness/wine.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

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
const std::string SEARCH_START = "<<ZR48 update software  V1.7>>\n\nSearch ZR48.\n";
const std::string LAST_NOTICE_LINE = "After completion,press any key to close the upgrade software.\n";
// A device in variant 1 whose bootloader erase goes wrong: a --batch run ends with 5 within seconds.
const std::vector<std::string> BOOT_ERASE_REFUSED_V1 = {"--software", "3.3", "--bootloader", "1.2", "--fault",
                                                        "boot-erase-echo=wrong", "--linger-ms", "3000"};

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

// zr48-console-screen.exe, built with the Windows tests beside the updater.
std::string consoleScreenReader() {
    return std::filesystem::path(windowsExecutable()).parent_path().string() + "/tests/zr48-console-screen.exe";
}

// A program the Wine runs need, named by scripts/test-windows: missing or
// wrong, the test fails.
std::string programFromEnvironment(const char* variable) {
    const char* path = std::getenv(variable);
    return path && isFile(path) ? path : "";
}

// A serial port another program holds: it has the terminal open for itself.
// Root passes that (as Wine does not keep other Windows programs out of an
// open port either), so the terminal is also locked, which stops every open.
struct HeldPort : PtyPair {
    int holder = -1;
    HeldPort() : PtyPair(O_NONBLOCK) {
        holder = openTerminal(false);
        int locked = 1;
        if (holder < 0 || ioctl(holder, TIOCEXCL) != 0 || ioctl(master, TIOCSPTLCK, &locked) != 0) path.clear();
    }
    ~HeldPort() {
        if (holder >= 0) close(holder);
    }
    // Bytes that reached the port's far end; none when no one got in.
    size_t bytesArrived() const {
        char buffer[64];
        ssize_t n = read(master, buffer, sizeof buffer);
        return n > 0 ? size_t(n) : 0;
    }
};

// Each row of a screen without the blanks a tab or the margin left.
std::string withoutIndent(const std::string& screen) {
    std::string out;
    bool lineStart = true;
    for (char c : screen) {
        if (lineStart && c == ' ') continue;
        lineStart = c == '\n';
        out += c;
    }
    return out;
}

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

    // A simulator with `device` in `dir` on `comName`, and Wine started.
    void startSimOn(const std::string& comName, SimProcess& sim, const std::vector<std::string>& device,
                    const std::string& dir) {
        ASSERT_TRUE(startSim(sim, device, dir));
        ASSERT_TRUE(session_->mapPort(comName, sim.ptyPath));
        ASSERT_TRUE(session_->start()) << session_->error;
    }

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
        const std::string start = withCrLf(SEARCH_START);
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

// Engineering mode under Windows: Brixomet_ZR48.ini beside the .exe, in a
// folder other than the working one. The banner reaches the console only,
// and segment 0 goes out in its engineering form.
TEST_F(WineUpdateTest, EngineeringModeFromTheIniBesideTheExe) {
    TempDir programDir, workDir;
    std::string program = programDir.path() + "/zr48-update.exe";
    std::filesystem::copy_file(windowsExecutable(), program);
    programDir.writeFile(ENGINEERING_INI_NAME,
                         withCrLf("[Brixomet]\nFactory2=" + std::to_string(ENGINEERING_ACCESS_CODE) + "\n"));
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, deviceWithVersions("3.1", "1.4"), workDir.path()));
    ASSERT_TRUE(session_->mapPort("COM4", sim.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;
    ChildProcess updater = session_->runInPlace(program, workDir.path(), "Y", false);

    ASSERT_TRUE(waitForOutput(updater, withCrLf(expected::PRESS_ANY_KEY), 150000 + WINE_START_MS)) << updater.output;
    EXPECT_TRUE(keyEndsRun(updater, 1500));
    EXPECT_EQ(updater.exitCode, 0);
    EXPECT_EQ(updater.output,
              withCrLf(expected::START + expected::ENGINEERING_BANNER + expected::softwareOnlyUpdate()));
    EXPECT_EQ(readWholeFile(workDir.path() + "/Log.txt"), withCrLf(expected::START + expected::softwareOnlyUpdate()));
    EXPECT_FALSE(isFile(programDir.path() + "/Log.txt"));

    std::string report = finishSim(sim);
    EXPECT_NE(report.find(expected::ENGINEERING_SEGMENT_0), std::string::npos) << report;
    EXPECT_EQ(jsonField(report, "spi"), "identical");
    EXPECT_EQ(jsonField(report, "app"), "identical");
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    killProcess(updater);
}

// The Chinese package, output redirected: the console and the log get the
// Big5 bytes the Linux build writes, byte for byte apart from line ends.
TEST_F(WineUpdateTest, ChinesePackageWritesTheBig5BytesOfTheLinuxRun) {
    const std::string windowsChinese = programFromEnvironment("ZR48_WINDOWS_CHINESE_EXE");
    const std::string linuxChinese = programFromEnvironment("ZR48_CHINESE_BIN");
    ASSERT_FALSE(windowsChinese.empty()) << "ZR48_WINDOWS_CHINESE_EXE names no file";
    ASSERT_FALSE(linuxChinese.empty()) << "ZR48_CHINESE_BIN names no file";
    const std::vector<std::string> device = {"--software", "3.1", "--bootloader", "1.3", "--linger-ms", "60000"};
    TempDir windowsDir, linuxDir;
    SimProcess sim, linuxSim;
    ASSERT_TRUE(startSim(sim, device, windowsDir.path()));
    ASSERT_TRUE(startSim(linuxSim, device, linuxDir.path()));
    ASSERT_TRUE(session_->mapPort("COM6", sim.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;

    ProcessOptions linuxOptions;
    linuxOptions.environment["ZR48_PORTS"] = linuxSim.ptyPath;
    linuxOptions.workingDirectory = linuxDir.path();
    ChildProcess linuxRun = startProcess(linuxChinese, linuxOptions);
    writeInput(linuxRun, "N");
    ChildProcess updater = session_->run(windowsChinese, windowsDir.path(), "N", false);

    EXPECT_EQ(waitForExitOrHalt(updater, QUIET_MS, 20000 + WINE_START_MS), RunEnd::HALTED) << updater.output;
    EXPECT_EQ(waitForExitOrHalt(linuxRun, QUIET_MS, 20000), RunEnd::HALTED) << linuxRun.output;
    writeInput(updater, "k");
    EXPECT_TRUE(waitForExit(updater, 5000)) << updater.output;
    EXPECT_EQ(updater.exitCode, 0);

    std::string linuxLog = readWholeFile(linuxDir.path() + "/Log.txt");
    // The banner and the search line in Big5: "ZR48 升級軟體", "搜尋ZR48."
    EXPECT_EQ(linuxLog.find("<<ZR48 \xA4\xC9\xAF\xC5\xB3n\xC5\xE9 V1.7>>\n\n\xB7j\xB4MZR48.\n"), 0u) << linuxLog;
    EXPECT_EQ(readWholeFile(windowsDir.path() + "/Log.txt"), withCrLf(linuxLog));
    EXPECT_EQ(updater.output, withCrLf(linuxRun.output));
    std::string report = finishSim(sim);
    EXPECT_EQ(jsonField(report, "answer"), "EE") << report;
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    killProcess(updater);
    killProcess(linuxRun);
    finishSim(linuxSim);
}

// The Chinese build in a console of its own (a window, so a virtual
// display), with no device: the screen must hold the Chinese characters of
// the not-found steps, not one Latin-1 letter for each Big5 byte.
TEST_F(WineUpdateTest, ChineseTextsShowAsChineseOnAConsole) {
    const std::string windowsChinese = programFromEnvironment("ZR48_WINDOWS_CHINESE_EXE");
    ASSERT_FALSE(windowsChinese.empty()) << "ZR48_WINDOWS_CHINESE_EXE names no file";
    const std::string screenReader = consoleScreenReader();
    ASSERT_TRUE(isFile(screenReader)) << screenReader;
    VirtualDisplay display;
    ASSERT_TRUE(display.start()) << display.error;
    session_->useDisplay(display.name);
    ASSERT_TRUE(session_->start()) << session_->error;
    TempDir dir;
    std::filesystem::copy_file(windowsChinese, dir.path() + "/zr48-update.exe");

    ChildProcess reader = session_->run(screenReader, dir.path(), "", true, {"zr48-update.exe"});
    ASSERT_TRUE(waitForExit(reader, 60000 + WINE_START_MS)) << reader.output;
    EXPECT_EQ(reader.exitCode, 0) << reader.output;
    const std::string rule = "========================================================\n";
    EXPECT_EQ(withoutIndent(reader.output),
              "<<ZR48 升級軟體 V1.7>>\n\n"
              "搜尋ZR48.\n\n" +
                  rule +
                  "搜尋ZR48失敗!請依下列步驟重新連線:\n\n"
                  "1.請確定USB線是否有連接\n"
                  "2.請將ZR48重新開機\n"
                  "3.等待30秒\n"
                  "4.關閉ZR48升級軟體,並重新執行ZR48升級軟體\n\n" +
                  rule + "\n");
    // The log keeps the Big5 bytes.
    EXPECT_EQ(readWholeFile(dir.path() + "/Log.txt").find("<<ZR48 \xA4\xC9\xAF\xC5\xB3n\xC5\xE9 V1.7>>\r\n\r\n"
                                                          "\xB7j\xB4MZR48.\r\n"),
              0u);
}

// A port that another program holds cannot be opened: the search moves on
// without a word and finds the device on the next port, as on Linux.
TEST_F(WineUpdateTest, HeldPortIsSkippedSilently) {
    const std::vector<std::string> device = {"--software", "3.1", "--bootloader", "1.3", "--linger-ms", "60000"};
    HeldPort held;
    ASSERT_FALSE(held.path.empty());
    TempDir windowsDir, linuxDir;
    SimProcess sim, linuxSim;
    ASSERT_TRUE(startSim(sim, device, windowsDir.path()));
    ASSERT_TRUE(startSim(linuxSim, device, linuxDir.path()));
    // The search tries the last port of the list first.
    ASSERT_TRUE(session_->mapPort("COM3", sim.ptyPath));
    ASSERT_TRUE(session_->mapPort("COM8", held.path));
    ASSERT_TRUE(session_->start()) << session_->error;
    ASSERT_EQ(session_->serialPorts(), (std::vector<std::string>{"COM3", "COM8"}));

    ProcessOptions linuxOptions;
    linuxOptions.environment["ZR48_PORTS"] = linuxSim.ptyPath + ":" + held.path;
    linuxOptions.workingDirectory = linuxDir.path();
    ChildProcess linuxRun = startProcess(ZR48_UPDATE_BIN, linuxOptions);
    writeInput(linuxRun, "N");
    ChildProcess updater = session_->run(windowsExecutable(), windowsDir.path(), "N", false);

    EXPECT_EQ(waitForExitOrHalt(updater, QUIET_MS, 20000 + WINE_START_MS), RunEnd::HALTED) << updater.output;
    EXPECT_EQ(waitForExitOrHalt(linuxRun, QUIET_MS, 20000), RunEnd::HALTED) << linuxRun.output;
    // One try of each port, then the device's versions.
    EXPECT_NE(linuxRun.output.find("Search ZR48.\n.... \n//==========Current"), std::string::npos)
        << linuxRun.output;
    EXPECT_EQ(updater.output, withCrLf(linuxRun.output));
    EXPECT_EQ(readWholeFile(windowsDir.path() + "/Log.txt"), withCrLf(readWholeFile(linuxDir.path() + "/Log.txt")));
    EXPECT_EQ(held.bytesArrived(), 0u);
    std::string report = finishSim(sim);
    EXPECT_EQ(jsonField(report, "probes"), "1") << report;
    EXPECT_EQ(jsonField(report, "answer"), "EE");
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    killProcess(updater);
    killProcess(linuxRun);
    finishSim(linuxSim);
}

// The station's web page from zr48-update.exe, fetched from the Linux side:
// the page, the API following a unit to its end, and the event stream. The
// cradle's name is Chinese, the operator's "Zo\u00eb" and the reports'
// folder Chinese too, none of them in the ANSI code page (1252 here): the
// program reads its command line in UTF-16, hands it on to its worker so,
// and opens its files by their UTF-16 names, and so they reach the page,
// the ledger, the plain lines and the folder whole.
TEST_F(WineUpdateTest, TheStationsWebPageIsServedToTheLinuxSide) {
    const std::string label = "\u5de5\u4f4d 3";        // "work place 3"
    const std::string name = "Zo\u00eb";
    const std::string reports = "\u62a5\u544a";        // "reports"
    TempDir dir;
    SimProcess sim;
    startSimOn("COM5", sim, unitNotDue("0x000000F1"), dir.path());
    ChildProcess station = session_->run(windowsExecutable(), dir.path(), "", false,
                                         {"--station", "--port", "COM5=" + label, "--operator", name, "--records",
                                          "ledger.jsonl", "--report-dir", reports, "--web", "0"},
                                         {{"LC_ALL", "C.UTF-8"}});
    ASSERT_TRUE(waitForOutput(station, "the station's page is at", 10000 + WINE_START_MS)) << station.output;
    const int port = pagePortIn(station.output);
    ASSERT_GT(port, 0) << station.output;

    HttpReply page = httpGet(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("ZR48 station"), std::string::npos);
    EventStream events(port);
    StreamEvent event;
    ASSERT_TRUE(events.nextNamed("snapshot", event, 10000));
    std::string state;
    for (int i = 0; i < 120 && state.find("\"not due\"") == std::string::npos; ++i) {
        state = httpGet(port, "/api/station").body;
        usleep(250000);
    }
    EXPECT_NE(state.find("\"serial\":\"ZR-000000F1\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"notDue\":1"), std::string::npos) << state;
    const nlohmann::json shown = nlohmann::json::parse(state, nullptr, false);
    ASSERT_FALSE(shown.is_discarded()) << state;
    EXPECT_EQ(shown["slots"][0]["slot"], label) << state;
    ASSERT_TRUE(events.nextNamed("end", event, 10000));
    EXPECT_EQ(nlohmann::json::parse(event.data, nullptr, false).value("slot", ""), label) << event.data;
    EXPECT_TRUE(waitForOutput(station, label + " ZR-000000F1 nothing due after ", 10000)) << station.output;
    const std::vector<nlohmann::json> ledger = eventLines(readWholeFile(dir.path() + "/ledger.jsonl"));
    ASSERT_FALSE(ledger.empty());
    EXPECT_EQ(ledger.back()["port"], "COM5");
    EXPECT_EQ(ledger.back()["slot"], label);
    EXPECT_EQ(ledger.back()["operator"], name);
    // The worker's report and log, in the folder of the Chinese name.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() + "/" + reports))
        files += entry.path().filename().string().rfind("ZR-000000F1_", 0) == 0;
    EXPECT_GE(files, 2);
    killProcess(station);
    finishSim(sim);
}

// --- The command line under Wine: getopt_long of the Windows C library, a
// COM port given by name, the exit codes of --batch and --info.

// --info ends with 10, 11 or 0. A port that is not in the system's list,
// five letters long, is opened by --port through the device namespace as the
// search does for listed ones, and so is one given with the namespace's prefix.
TEST_F(WineUpdateTest, InfoExitsTenOrElevenWhenDueAndZeroWhenNot) {
    struct Case {
        const char* name;
        const char* software;
        const char* comName;
        bool listed;
        std::vector<std::string> arguments;
        int exitCode;
        std::string shown;
    } cases[] = {
        {"due, on a port given by name outside the list", "3.1", "COM12", false,
         {"--port", "COM12", "--info", "--batch"}, 10, withCrLf("\nN\nPress any key to close Upgrade Software\n")},
        {"the same software, on a port given with the device namespace's prefix", "3.2", "COM12", false,
         {"--port", "\\\\.\\COM12", "--info", "--batch"}, 11,
         withCrLf("\nN\nPress any key to close Upgrade Software\n")},
        {"nothing due, on the listed port", "3.3", "COM5", true, {"--info"}, 0,
         withCrLf("ZR48 have the latest software!!  \n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newSession();
        TempDir dir;
        SimProcess sim;
        const std::vector<std::string> device = {"--software", c.software, "--bootloader", "1.4", "--linger-ms", "3000"};
        ASSERT_TRUE(startSim(sim, device, dir.path()));
        ASSERT_TRUE(session_->mapPort(c.comName, sim.ptyPath));
        ASSERT_TRUE(session_->start()) << session_->error;
        if (!c.listed) {
            ASSERT_TRUE(session_->unlistPort(c.comName));
            EXPECT_EQ(session_->serialPorts(), std::vector<std::string>{});
        }

        // Standard input stays open: --info waits for no key.
        ChildProcess updater = session_->run(windowsExecutable(), dir.path(), "", false, c.arguments);
        ASSERT_TRUE(waitForExit(updater, 20000 + WINE_START_MS)) << updater.output;
        EXPECT_EQ(updater.exitCode, c.exitCode) << updater.output;
        const std::string start = withCrLf("<<ZR48 update software  V1.7>>\n\nSearch ZR48.\n.. \n");
        EXPECT_EQ(updater.output.compare(0, start.size(), start), 0) << updater.output;
        EXPECT_NE(updater.output.find(c.shown), std::string::npos) << updater.output;
        EXPECT_EQ(readWholeFile(dir.path() + "/Log.txt"), updater.output);
        std::string report = finishSim(sim);
        EXPECT_EQ(jsonField(report, "answer"), "EE") << report;
        EXPECT_EQ(jsonField(report, "phaseBytes"), "[]");
        EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    }
}

TEST_F(WineUpdateTest, BatchRunWithAFailingPhaseExitsFiveWithItsReport) {
    TempDir dir;
    SimProcess sim;
    ASSERT_NO_FATAL_FAILURE(startSimOn("COM4", sim, BOOT_ERASE_REFUSED_V1, dir.path()));

    // Standard input stays open: a halt that waited would show as a time-out.
    ChildProcess updater = session_->run(windowsExecutable(), dir.path(), "", false,
                                         {"--batch", "--yes", "--port", "COM4", "--report", "run.json"});
    ASSERT_TRUE(waitForExit(updater, 20000 + WINE_START_MS)) << updater.output;
    EXPECT_EQ(updater.exitCode, 5) << updater.output;
    EXPECT_NE(updater.output.find(withCrLf("ErrorCode_10\n")), std::string::npos) << updater.output;
    EXPECT_NE(updater.output.find(withCrLf(",Updata3 Error\n")), std::string::npos) << updater.output;
    EXPECT_EQ(readWholeFile(dir.path() + "/Log.txt"), updater.output);

    std::string json = readWholeFile(dir.path() + "/run.json");
    std::string error;
    EXPECT_TRUE(isStrictAsciiJson(json, error)) << error << "\n" << json;
    EXPECT_EQ(jsonField(json, "port"), "COM4");
    EXPECT_EQ(jsonField(json, "exitCode"), "5");
    EXPECT_EQ(jsonField(json, "steps.6.name"), "Phase-3");
    EXPECT_EQ(jsonField(json, "steps.6.status"), "failed");
    EXPECT_NE(jsonField(json, "steps.6.errors").find("ErrorCode_10"), std::string::npos) << json;
    std::string report = finishSim(sim);
    EXPECT_EQ(jsonField(report, "boot"), "incomplete") << report;
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
}

TEST_F(WineUpdateTest, VersionHelpAndUsageErrorEndWithoutARun) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::string shown;
    } cases[] = {
        {"version", {"--version"}, 0,
         withCrLf("Firmware package: software Ver 3.2, BootLoader Ver 1.4, language English\n")},
        {"help", {"-h"}, 0, withCrLf("  -p, --port NAME")},
        {"unknown option", {"--prot", "COM3"}, 2, withCrLf("zr48-update: unknown option '--prot'\n")},
    };
    ASSERT_TRUE(session_->start()) << session_->error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ChildProcess updater = session_->run(windowsExecutable(), dir.path(), "", true, c.arguments);
        ASSERT_TRUE(waitForExit(updater, 10000 + WINE_START_MS)) << updater.output;
        EXPECT_EQ(updater.exitCode, c.exitCode);
        EXPECT_NE(updater.output.find(c.shown), std::string::npos) << updater.output;
        EXPECT_EQ(updater.output.find("Search ZR48"), std::string::npos);
        EXPECT_FALSE(isFile(dir.path() + "/Log.txt"));
    }
}

// ZR48_PORTS replaces the registry's list on Windows as on Linux, its names
// separated by ';'. Where the device's port is taken out of the registry's
// list (it can still be opened), only the variable can lead the search to it.
TEST_F(WineUpdateTest, ZR48PortsNamesThePortsToSearch) {
    struct Case {
        const char* name;
        const char* ports;
        bool registryListsDevice;
        bool found;
    } cases[] = {
        {.name = "an empty list names no port, whatever the registry lists",
         .ports = "",
         .registryListsDevice = true,
         .found = false},
        {.name = "a port that is not there, then the device's",
         .ports = "COM9;COM5",
         .registryListsDevice = false,
         .found = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newSession();
        const std::vector<std::string> device = {"--software", "3.1", "--bootloader", "1.3", "--linger-ms", "60000"};
        TempDir dir;
        SimProcess sim;
        ASSERT_TRUE(startSim(sim, device, dir.path()));
        ASSERT_TRUE(session_->mapPort("COM5", sim.ptyPath));
        ASSERT_TRUE(session_->start()) << session_->error;
        if (!c.registryListsDevice) {
            ASSERT_TRUE(session_->unlistPort("COM5")) << session_->error;
        }
        EXPECT_EQ(session_->serialPorts(), c.registryListsDevice ? std::vector<std::string>{"COM5"}
                                                                 : std::vector<std::string>{});

        ChildProcess updater = session_->run(windowsExecutable(), dir.path(), "N", false, {}, {{"ZR48_PORTS", c.ports}});
        ASSERT_EQ(waitForExitOrHalt(updater, QUIET_MS, 20000 + WINE_START_MS), RunEnd::HALTED) << updater.output;
        std::string report;
        if (c.found) {
            // Declined: the run waits for a key and ends.
            writeInput(updater, "k");
            EXPECT_TRUE(waitForExit(updater, 5000)) << updater.output;
            report = finishSim(sim);
            EXPECT_EQ(jsonField(report, "answer"), "EE") << report;
            EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
        } else {
            EXPECT_EQ(updater.output, withCrLf(SEARCH_START + RECONNECT));
            report = finishSim(sim);
            EXPECT_EQ(jsonField(report, "probes"), "0") << report;
        }
        killProcess(updater);
    }
}

// The description of the port list under Wine: the unit tests' own check of
// it, run with one port in the registry's list. Wine registers no device for
// it, so the details may be empty; the port must be there all the same.
TEST_F(WineUpdateTest, PortDescriptionListsTheRegistrysPort) {
    const std::string unitTests = fs::path(windowsExecutable()).parent_path().string() + "/tests/zr48-unit-tests.exe";
    ASSERT_TRUE(isFile(unitTests)) << unitTests << " is not built";
    TempDir dir;
    ASSERT_TRUE(session_->mapPort("COM5", dir.path() + "/unplugged-tty"));
    ASSERT_TRUE(session_->start()) << session_->error;
    ChildProcess tests = session_->run(unitTests, dir.path(), "", true,
                                       {"--gtest_filter=PortListTest.SystemListIsDescribedInItsOrder"}, {});
    ASSERT_TRUE(waitForExit(tests, 30000 + WINE_START_MS)) << tests.output;
    EXPECT_EQ(tests.exitCode, 0) << tests.output;
    EXPECT_NE(tests.output.find("[  PASSED  ] 1 test"), std::string::npos) << tests.output;
    const std::string line = "described port: COM5 [";
    size_t at = tests.output.find(line);
    ASSERT_NE(at, std::string::npos) << tests.output;
    EXPECT_EQ(tests.output.find("described port:", at + line.size()), std::string::npos) << "only COM5 is listed";
}

// --- The records of a run under Wine: the event stream, the ledger and its lock.

// Eight processes append long lines to one ledger at once. Each finds the end
// of the file under the lock: without it two would write at the same end,
// one over the other. Every line must be whole, none lost.
TEST_F(WineUpdateTest, EightProcessesAppendToOneLedgerUnderItsLock) {
    const std::string appender = fs::path(windowsExecutable()).parent_path().string() + "/tests/zr48-append-lines.exe";
    ASSERT_TRUE(isFile(appender)) << appender << " is not built";
    ASSERT_TRUE(session_->start()) << session_->error;
    TempDir dir;
    const std::string tags = "ABCDEFGH";
    constexpr int LINES = 40;
    std::vector<ChildProcess> appenders;
    for (char tag : tags) {
        appenders.push_back(session_->runInPlace(appender, dir.path(), "", true,
                                                 {"ledger.jsonl", std::string(1, tag), std::to_string(LINES), "65536"}));
    }
    for (ChildProcess& process : appenders) {
        ASSERT_TRUE(waitForExit(process, 120000 + WINE_START_MS)) << process.output;
        EXPECT_EQ(process.exitCode, 0) << process.output;
    }
    EXPECT_EQ(appendedLinesProblem(readWholeFile(dir.path() + "/ledger.jsonl"), tags, LINES), "");
}

// A failing --batch run with its events in a file and its ledger: the lines
// end in LF alone, the end event carries the exit code, the ledger names the
// COM port, and --history reads it back.
TEST_F(WineUpdateTest, BatchRunWritesItsEventsAndLedger) {
    TempDir dir;
    SimProcess sim;
    ASSERT_NO_FATAL_FAILURE(startSimOn("COM4", sim, BOOT_ERASE_REFUSED_V1, dir.path()));
    ChildProcess updater = session_->run(
        windowsExecutable(), dir.path(), "", false,
        {"--batch", "--yes", "--port", "COM4", "--events", "run.jsonl", "--records", "ledger.jsonl"});
    ASSERT_TRUE(waitForExit(updater, 20000 + WINE_START_MS)) << updater.output;
    EXPECT_EQ(updater.exitCode, 5) << updater.output;

    const std::string events = readWholeFile(dir.path() + "/run.jsonl");
    EXPECT_EQ(events.find('\r'), std::string::npos);
    std::vector<nlohmann::json> lines = eventLines(events);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().value("format", 0), 1);
    EXPECT_EQ(lines.back()["event"], "end");
    EXPECT_EQ(lines.back()["exitCode"], 5);
    EXPECT_EQ(lines.back()["result"], "failed");
    const nlohmann::json* identified = nullptr;
    for (const nlohmann::json& line : lines)
        if (line.value("event", "") == "identified") identified = &line;
    ASSERT_NE(identified, nullptr) << events;
    EXPECT_EQ((*identified)["port"], "COM4");
    EXPECT_EQ((*identified)["variant"], 1);

    const std::string ledger = readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_EQ(ledger.find('\r'), std::string::npos);
    const std::vector<nlohmann::json> records = eventLines(ledger);
    ASSERT_EQ(records.size(), 2u) << ledger;
    EXPECT_EQ(records[0]["record"], "started");
    EXPECT_EQ(records[1]["record"], "ended");
    EXPECT_EQ(records[1]["port"], "COM4");
    EXPECT_EQ(records[1]["exitCode"], 5);
    EXPECT_FALSE(records[1]["host"].get<std::string>().empty());

    ChildProcess history = session_->run(windowsExecutable(), dir.path(), "", true,
                                         {"--history", "ZR-48A0175C", "--records", "ledger.jsonl"});
    ASSERT_TRUE(waitForExit(history, 10000 + WINE_START_MS)) << history.output;
    EXPECT_EQ(history.exitCode, 0);
    EXPECT_NE(history.output.find(withCrLf("ZR-48A0175C: 1 attempt in ledger.jsonl, oldest first\n")),
              std::string::npos)
        << history.output;
    EXPECT_NE(history.output.find("  failed       exit 5  port COM4  "), std::string::npos) << history.output;
    finishSim(sim);
}

// Ctrl+C in a recorded run: noted, and the run ends at its next wait with
// its attempt ended in the ledger and the end event (interrupted, 130).
TEST_F(WineUpdateTest, CtrlCEndsARecordedRunWithItsRecords) {
    TempDir dir;
    SimProcess sim;
    ASSERT_NO_FATAL_FAILURE(startSimOn("COM4", sim, {"--software", "3.1", "--bootloader", "1.4"}, dir.path()));
    ChildProcess updater = session_->run(
        windowsExecutable(), dir.path(), "", false,
        {"--batch", "--yes", "--port", "COM4", "--events", "run.jsonl", "--records", "ledger.jsonl"});
    ASSERT_TRUE(waitForOutput(updater, "Updated 0%", 20000 + WINE_START_MS)) << updater.output;
    kill(updater.pid, SIGINT);
    ASSERT_TRUE(waitForExit(updater, 10000)) << updater.output;
    EXPECT_EQ(updater.exitCode, 130) << updater.output;
    const std::vector<nlohmann::json> events = eventLines(readWholeFile(dir.path() + "/run.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "end");
    EXPECT_EQ(events.back()["result"], "interrupted");
    const std::vector<nlohmann::json> records = eventLines(readWholeFile(dir.path() + "/ledger.jsonl"));
    ASSERT_EQ(records.size(), 2u) << readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_EQ(records[1]["record"], "ended");
    EXPECT_EQ(records[1]["result"], "interrupted");
    EXPECT_EQ(records[1]["exitCode"], 130);
    finishSim(sim);
}

// With "-" the events alone go to standard output, unchanged (LF), and the
// console's texts to standard error (CR LF, as the console writes them).
TEST_F(WineUpdateTest, EventsOnStandardOutputKeepTheirLineEnds) {
    ASSERT_TRUE(session_->start()) << session_->error;
    TempDir dir;
    ChildProcess updater = session_->run(windowsExecutable(), dir.path(), "", true, {"--batch", "--events", "-"});
    ASSERT_TRUE(waitForExit(updater, 20000 + WINE_START_MS)) << updater.output;
    EXPECT_EQ(updater.exitCode, 3) << updater.output;
    EXPECT_NE(updater.output.find(withCrLf("<<ZR48 update software  V1.7>>\n\n")), std::string::npos)
        << updater.output;
    EXPECT_NE(updater.output.find(withCrLf("Search ZR48.\n")), std::string::npos) << updater.output;
    EXPECT_EQ(updater.output.find("}\r\n"), std::string::npos) << updater.output;
    const std::string end = R"(,"exitCode":3,"result":"not found"})";
    const size_t at = updater.output.find(end);
    ASSERT_NE(at, std::string::npos) << updater.output;
    EXPECT_EQ(updater.output.substr(at + end.size(), 1), "\n") << "a CR LF or nothing after the last event";
    EXPECT_NE(updater.output.find("{\"format\":1,\"event\":\"step\""), std::string::npos) << updater.output;
}

// --- The station under Wine: a worker process per COM port of the Windows
// list, started with CreateProcess, its events read through a pipe.

namespace station {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace station

TEST_F(WineUpdateTest, StationServesTwoUnitsOnTheComPortsOfTheList) {
    using namespace station;
    TempDir dir, notDueDir, failingDir;
    SimProcess notDue, failing;
    ASSERT_TRUE(startSim(notDue, unitNotDue("0x000000E1"), notDueDir.path()));
    ASSERT_TRUE(startSim(failing, unitFailingPhase1("0x000000E2"), failingDir.path()));
    ASSERT_TRUE(session_->mapPort("COM3", notDue.ptyPath));
    ASSERT_TRUE(session_->mapPort("COM4", failing.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;

    ChildProcess station = session_->run(windowsExecutable(), dir.path(), "", true,
                                         {"--station", "--max-units", "2", "--records", "ledger.jsonl"});
    ASSERT_TRUE(waitForExit(station, 60000 + WINE_START_MS)) << station.output;
    const std::string& shown = station.output;
    EXPECT_EQ(station.exitCode, 5) << shown;
    EXPECT_FALSE(contains(shown, "\x1b")) << shown;
    EXPECT_TRUE(contains(shown, "COM3 ZR-000000E1 found: software 3.3, bootloader 1.5\r\n")) << shown;
    EXPECT_TRUE(contains(shown, "COM3 ZR-000000E1 nothing due after ")) << shown;
    EXPECT_TRUE(contains(shown, "COM4 ZR-000000E2 Phase-1\r\n")) << shown;
    EXPECT_TRUE(contains(shown, "COM4 ZR-000000E2 FAILED in Phase-1 after ")) << shown;
    EXPECT_TRUE(contains(shown, "ZR48 station: 2 units in ")) << shown;
    EXPECT_TRUE(contains(shown, ": passed 0, failed 1, nothing due 1\r\n")) << shown;
    // Each attempt's log in the station's folder, named by the unit, written by its worker.
    int logs = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() + "/zr48-station-logs")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("ZR-000000E1_", 0) == 0 || name.rfind("ZR-000000E2_", 0) == 0) << name;
        EXPECT_EQ(readWholeFile(entry.path().string()).find("<<ZR48 update software  V1.7>>\r\n"), 0u) << name;
        ++logs;
    }
    EXPECT_GE(logs, 2);
    // Both workers appended to the one ledger: the failed update started and
    // ended, the unit with nothing due ended.
    const std::string ledger = readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_NE(ledger.find(R"("record":"started","attempt")"), std::string::npos) << ledger;
    EXPECT_NE(ledger.find(R"("serial":"ZR-000000E2","port":"COM4")"), std::string::npos) << ledger;
    EXPECT_NE(ledger.find(R"("result":"failed","exitCode":5)"), std::string::npos) << ledger;
    EXPECT_NE(ledger.find(R"("serial":"ZR-000000E1","port":"COM3")"), std::string::npos) << ledger;
    EXPECT_NE(ledger.find(R"("result":"not due","exitCode":0)"), std::string::npos) << ledger;
    EXPECT_EQ(updatesIn(finishSim(failing)), 1);
    EXPECT_EQ(updatesIn(finishSim(notDue)), 0);
}

// A unit updated and asked again: its worker listens meanwhile for a word of
// the station's on its standard input, a pipe, without waiting on it.
TEST_F(WineUpdateTest, StationVerifiesAnUpdatedUnit) {
    using namespace station;
    TempDir dir, unitDir;
    SimProcess unit;
    ASSERT_TRUE(startSim(unit, unitDue("0x000000E4"), unitDir.path()));
    ASSERT_TRUE(session_->mapPort("COM3", unit.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;

    ChildProcess station = session_->run(windowsExecutable(), dir.path(), "", true,
                                         {"--station", "--port", "COM3", "--max-units", "1", "--records",
                                          "ledger.jsonl"});
    ASSERT_TRUE(waitForExit(station, 120000 + WINE_START_MS)) << station.output;
    const std::string& shown = station.output;
    EXPECT_EQ(station.exitCode, 0) << shown;
    EXPECT_TRUE(contains(shown, "COM3 ZR-000000E4 verification\r\n")) << shown;
    EXPECT_TRUE(contains(shown, "COM3 ZR-000000E4 passed after ")) << shown;
    const std::string ledger = readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_NE(ledger.find(R"("verified":true,"after":{"serial":"ZR-000000E4","software":"3.2")"), std::string::npos)
        << ledger;
    EXPECT_EQ(updatesIn(finishSim(unit)), 1);
}

// Ctrl+C twice: the station asks its worker to end rather than terminate
// it, and the worker ends its attempt in the ledger (interrupted, 143)
// before it ends, as on Linux.
TEST_F(WineUpdateTest, StationEndedWithCtrlCLeavesEveryStartedLineWithItsEnd) {
    using namespace station;
    TempDir dir, unitDir;
    SimProcess unit;
    ASSERT_TRUE(startSim(unit, unitDue("0x000000E4"), unitDir.path()));
    ASSERT_TRUE(session_->mapPort("COM3", unit.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;

    ChildProcess station =
        session_->run(windowsExecutable(), dir.path(), "", false, {"--station", "--records", "ledger.jsonl"});
    ASSERT_TRUE(waitForOutput(station, "ZR-000000E4 Phase-1", 60000 + WINE_START_MS)) << station.output;
    kill(station.pid, SIGINT);
    ASSERT_TRUE(waitForOutput(station, "Stopping:", 10000)) << station.output;
    kill(station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(station, 20000)) << station.output;
    EXPECT_EQ(station.exitCode, 5) << station.output;
    EXPECT_TRUE(contains(station.output, "ZR-000000E4 interrupted after ")) << station.output;
    const std::vector<nlohmann::json> ledger = eventLines(readWholeFile(dir.path() + "/ledger.jsonl"));
    ASSERT_EQ(ledger.size(), 2u) << readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_EQ(ledger[0]["record"], "started");
    EXPECT_EQ(ledger[1]["record"], "ended");
    EXPECT_EQ(ledger[1]["attempt"], ledger[0]["attempt"]);
    EXPECT_EQ(ledger[1]["result"], "interrupted");
    EXPECT_EQ(ledger[1]["exitCode"], 143);
    EXPECT_EQ(ledger[1]["steps"]["Phase-1"], "run") << ledger[1].dump();
    finishSim(unit);
}

// Slots named after their cradles: the label, a space in it, goes through
// the worker's command line to its records, and the station shows it.
TEST_F(WineUpdateTest, StationSlotsCarryTheirCradlesNames) {
    using namespace station;
    TempDir dir, unitDir;
    SimProcess unit;
    ASSERT_TRUE(startSim(unit, unitNotDue("0x000000E3"), unitDir.path()));
    ASSERT_TRUE(session_->mapPort("COM3", unit.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;

    ChildProcess station = session_->run(
        windowsExecutable(), dir.path(), "", true,
        {"--station", "--port", "COM3=Cradle 1", "--max-units", "1", "--records", "ledger.jsonl"});
    ASSERT_TRUE(waitForExit(station, 60000 + WINE_START_MS)) << station.output;
    const std::string& shown = station.output;
    EXPECT_EQ(station.exitCode, 0) << shown;
    EXPECT_TRUE(contains(shown, "Cradle 1 ZR-000000E3 found: software 3.3, bootloader 1.5\r\n")) << shown;
    EXPECT_TRUE(contains(shown, "Cradle 1 ZR-000000E3 nothing due after ")) << shown;
    const std::string ledger = readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_NE(ledger.find(R"("port":"COM3","slot":"Cradle 1")"), std::string::npos) << ledger;
    EXPECT_NE(ledger.find(R"("result":"not due","exitCode":0)"), std::string::npos) << ledger;
    EXPECT_EQ(updatesIn(finishSim(unit)), 0);
}

// The live view in a console window of its own (a virtual display), read
// back from its screen: one frame, drawn over itself, not a scroll of them;
// the cradle's name, beyond ASCII, in its own letters (the console's code
// page has no such letters: the console is given them in UTF-16).
TEST_F(WineUpdateTest, StationViewIsDrawnInPlaceOnAConsole) {
    using namespace station;
    const std::string screenReader = consoleScreenReader();
    ASSERT_TRUE(isFile(screenReader)) << screenReader;
    VirtualDisplay display;
    ASSERT_TRUE(display.start()) << display.error;
    session_->useDisplay(display.name);
    TempDir dir, unitDir;
    SimProcess unit;
    ASSERT_TRUE(startSim(unit, unitNotDue("0x000000E1"), unitDir.path()));
    ASSERT_TRUE(session_->mapPort("COM3", unit.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;
    std::filesystem::copy_file(windowsExecutable(), dir.path() + "/zr48-update.exe");

    ChildProcess reader = session_->run(screenReader, dir.path(), "", true,
                                        {"zr48-update.exe", "3000", "--station", "--port", "COM3=Bank Zo\u00eb \u03a9",
                                         "--max-units", "1"});
    ASSERT_TRUE(waitForExit(reader, 60000 + WINE_START_MS)) << reader.output;
    EXPECT_EQ(reader.exitCode, 0) << reader.output;
    const std::string& screen = reader.output;
    const std::string header = "ZR48 station: passed 0, failed 0, nothing due 1, running 0, ";
    ASSERT_TRUE(contains(screen, header)) << screen;
    EXPECT_EQ(screen.find(header), screen.rfind(header)) << screen;
    EXPECT_EQ(screen.find("PORT      SERIAL"), screen.rfind("PORT      SERIAL")) << screen;
    // Ten columns in the nine of an 80-column window: its end, after an ellipsis.
    EXPECT_TRUE(contains(screen, "\u2026nk Zo\u00eb \u03a9 ZR-000000E1 3.3/1.5 nothing due")) << screen;
    EXPECT_TRUE(contains(screen, "done, remove the unit\n")) << screen;
    EXPECT_TRUE(contains(screen, "ZR48 station: 1 unit in ")) << screen;
    finishSim(unit);
}

// On Windows a name in another case is the same file: the ledger named
// again so by --events, --report or the log is a usage error before anything
// is written, and neither the ledger nor the log is emptied.
TEST_F(WineUpdateTest, LedgerNamedAgainInAnotherCaseIsAUsageError) {
    ASSERT_TRUE(session_->start()) << session_->error;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {"events", {"--records", "ledger.jsonl", "--events", "LEDGER.jsonl"},
         "options '--records' and '--events' name the same file"},
        {"report", {"--records", "Ledger.Jsonl", "--report", "ledger.jsonl"},
         "options '--records' and '--report' name the same file"},
        {"log", {"--records", "ledger.jsonl", "--log", ".\\LEDGER.JSONL"},
         "options '--records' and '--log' name the same file"},
        {"the log without --log", {"--records", "LOG.TXT"}, "option '--records' names the log's file, Log.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.writeFile("ledger.jsonl", "kept\n");
        dir.writeFile("Log.txt", "kept\n");
        ChildProcess updater = session_->run(windowsExecutable(), dir.path(), "", true, c.arguments);
        ASSERT_TRUE(waitForExit(updater, 10000 + WINE_START_MS)) << updater.output;
        EXPECT_EQ(updater.exitCode, 2);
        EXPECT_NE(updater.output.find("zr48-update: " + c.message), std::string::npos) << updater.output;
        EXPECT_EQ(readWholeFile(dir.path() + "/ledger.jsonl"), "kept\n");
        EXPECT_EQ(readWholeFile(dir.path() + "/Log.txt"), "kept\n");
    }
}

}  // namespace

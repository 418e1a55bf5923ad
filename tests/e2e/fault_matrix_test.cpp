// The fault matrix: the real updater against zr48-sim over a pseudo-terminal,
// one device fault (or a pulled cable) per row, and how each run must end:
// its error lines on the console and in Log.txt, the last bytes the device
// received, halt or exit, the time it took, and the simulator's verdict that
// no image was closed as done when it was not.
//
// Identities keep the phase under test early: software newer than the
// package skips Phases 1 and 2; a fault after a phase that must go on
// (a rejected block) ends the run soon after with a fast fault of the next
// step. Rows whose names end in Wait60s sit out a 60-second protocol limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/sim_harness.h"
#include "support/temp_dir.h"

namespace {

enum class End {
    HALTED,               // error shown, process idle, port open
    EXITED_0,             // run ended normally
    EXITED_1,             // authentication failed
    WAITING_FOR_DEVICE,   // Phase-3 done, the device installs its bootloader
};

struct Count {
    const char* text;
    int times;
};

struct Row {
    const char* name;
    std::vector<std::string> simOptions;
    // In this order on the console; each also in Log.txt.
    std::vector<const char*> logged;
    // On the console only, never in Log.txt.
    std::vector<const char*> consoleOnly;
    // How often a logged line appears, where it repeats.
    std::vector<Count> counts;
    // Lines that must not appear anywhere.
    std::vector<const char*> absent;
    // The last bytes the device received, hex; "{response}" and "{precheck}"
    // stand for what the simulator reports it received there. "" skips.
    std::string lastHostBytes;
    End end;
    // The images as the simulator's verdict line shows them.
    const char* images;
    // Seconds from start until the last expected line: the protocol's fixed
    // waits and time limits, plus slack for a loaded machine.
    int boundSeconds;
    // The port path goes away with the simulator: a search that goes on
    // after the cable is pulled must not find a new terminal that the
    // system gave the same number.
    bool portVanishes = false;
};

const std::vector<std::string> SOFTWARE_CURRENT = {"--software", "3.3"};   // newer than the package
const std::vector<std::string> SOFTWARE_DUE = {"--software", "3.1"};

std::vector<std::string> identity(const std::vector<std::string>& software, const char* bootloader,
                                  std::vector<std::string> faults) {
    std::vector<std::string> options = software;
    options.insert(options.end(), {"--bootloader", bootloader});
    for (std::string& f : faults) options.insert(options.end(), {"--fault", f});
    return options;
}

const char* const V1 = "1.2";
const char* const V2 = "1.3";
const char* const UPDATA1 = ",Updata1 Error";
const char* const UPDATA2 = ",Updata2 Error";
const char* const UPDATA3 = ",Updata3 Error";
const char* const NOTICE = "After completion,press any key to close the upgrade software.";
// Phase-1: header waits of 24 s; Phase-2 starts after it.
constexpr int PHASE1_SECONDS = 40;
constexpr int SHORT = 20;
constexpr int LIMIT_60S = 75;

const Row DEVICE_FAULT_ROWS[] = {
    // Identification.
    {"DeviceFault", {"--status", "DD"}, {"ErrorCode_1\n"}, {}, {}, {"Current ZR48 version"},
     "3C00FFA7", End::HALTED, "spi=absent app=absent boot=absent", SHORT},
    // Authentication: the run ends without an update, exit code 1.
    {"ChallengeNak", identity(SOFTWARE_CURRENT, V2, {"challenge-nak"}), {"Updated 0%\n", "ErrorCode_12\n"},
     {"Error!!!!"}, {}, {"Phase-3"}, "78", End::EXITED_1, "spi=absent app=absent boot=absent", SHORT},
    {"ResponseEchoWrong", identity(SOFTWARE_CURRENT, V2, {"response-echo=4"}), {"ErrorCode_12\n"},
     {"Legalize Error!!!!!\n"}, {}, {"Phase-3"}, "{response}", End::EXITED_1,
     "spi=absent app=absent boot=absent", SHORT},
    {"VerdictNak", identity(SOFTWARE_CURRENT, V2, {"verdict-nak"}), {"ErrorCode_12\n"},
     {"Legalize Error!!!!!\n"}, {}, {"Phase-3"}, "{response}", End::EXITED_1,
     "spi=absent app=absent boot=absent", SHORT},
    {"PrecheckEchoWrong", identity(SOFTWARE_DUE, V2, {"precheck-echo=2"}), {"Phase-2\n"}, {"Error3!!!!!\n"}, {},
     {UPDATA2}, "F2{precheck}", End::HALTED, "spi=identical app=incomplete boot=absent", PHASE1_SECONDS},

    // Phase-1, SPI resource.
    {"SpiEraseEchoWrong", identity(SOFTWARE_DUE, V1, {"spi-erase-echo=wrong"}), {"ErrorCode_5\n", UPDATA1}, {}, {},
     {"ErrorCode_13"}, "F1F1EE", End::HALTED, "spi=incomplete app=absent boot=absent", SHORT},
    {"SpiEraseEchoMissing_Wait60s", identity(SOFTWARE_DUE, V2, {"spi-erase-echo=missing"}),
     {"ErrorCode_13\n", "ErrorCode_5\n", UPDATA1}, {}, {}, {}, "F1F1EE", End::HALTED,
     "spi=incomplete app=absent boot=absent", LIMIT_60S},
    {"SegmentEchoWrong", identity(SOFTWARE_DUE, V2, {"segment-echo=1"}), {"ErrorCode_6\n", UPDATA1}, {}, {}, {},
     "B1EEEE", End::HALTED, "spi=incomplete app=absent boot=absent", SHORT},
    // Rejected blocks are sent again and the phase completes; the pre-check
    // fault then ends the run.
    {"SpiV1ChecksumWrongGoesOn", identity(SOFTWARE_DUE, V1, {"reject=1:3:2", "precheck-echo=0"}),
     {"ErrorCode_15\n", "Phase-2\n"}, {"Error3!!!!!\n"}, {{"ErrorCode_15\n", 2}}, {"ErrorCode_18", UPDATA1},
     "F2{precheck}", End::HALTED, "spi=identical app=incomplete boot=absent", PHASE1_SECONDS},
    {"SpiV2ChecksumWrongGoesOn", identity(SOFTWARE_DUE, V2, {"reject=1:3:4", "precheck-echo=0"}),
     {"tempCks=", "ErrorCode_15\n", "Phase-2\n"}, {"Error3!!!!!\n"}, {{"ErrorCode_15\n", 4}, {"tempCks=", 4}},
     {"ErrorCode_18", UPDATA1}, "F2{precheck}", End::HALTED, "spi=identical app=incomplete boot=absent",
     PHASE1_SECONDS},
    // Ten rejections are resent; the eleventh gives up without SPI_END.
    {"SpiV2ChecksumWrongTenBefore", identity(SOFTWARE_DUE, V2, {"reject=1:2:11"}),
     {"ErrorCode_18,", UPDATA1}, {}, {{"ErrorCode_15\n", 10}}, {"Phase-2"}, "EE", End::HALTED,
     "spi=incomplete app=absent boot=absent", PHASE1_SECONDS},
    {"SpiV2ChecksumByteMissing_Wait60s", identity(SOFTWARE_DUE, V2, {"checksum-missing=1:2:1"}),
     {"ErrorCode_13\n", "ErrorCode_18,", UPDATA1}, {}, {{"ErrorCode_15\n", 0}}, {}, "EE", End::HALTED,
     "spi=incomplete app=absent boot=absent", PHASE1_SECONDS + 60},
    {"SpiV2ContinuationMissing", identity(SOFTWARE_DUE, V2, {"continuation-missing=2"}),
     {"ErrorCode_13\n", UPDATA1}, {}, {}, {"ErrorCode_18"}, "AAEE", End::HALTED,
     "spi=incomplete app=absent boot=absent", PHASE1_SECONDS + 30},
    {"SpiEndEchoWrong", identity(SOFTWARE_DUE, V2, {"spi-end-echo"}), {"ErrorCode_4\n", UPDATA1}, {}, {},
     {"Phase-2"}, "B2EEEE", End::HALTED, "app=absent boot=absent", PHASE1_SECONDS},

    // Phase-2, application (after a whole Phase-1).
    {"AppChecksumWrongGoesOn", identity(SOFTWARE_DUE, V2, {"reject=2:3:2", "boot-erase-echo=wrong"}),
     {"ErrorCode_15,", "Phase-3\n", "ErrorCode_10\n", UPDATA3}, {}, {{"ErrorCode_15,", 2}}, {UPDATA2},
     "F3D1EE", End::HALTED, "spi=identical app=identical boot=incomplete", PHASE1_SECONDS + 10},
    {"AppConfirmationNotAck", identity(SOFTWARE_DUE, V2, {"confirmation=3:EE"}), {"ErrorCode_16\n", UPDATA2},
     {}, {}, {"ErrorCode_13"}, "AAEEEE", End::HALTED, "spi=identical app=incomplete boot=absent",
     PHASE1_SECONDS},
    {"AppNoConfirmation_Wait60s", identity(SOFTWARE_DUE, V2, {"confirmation=3:none"}),
     {"ErrorCode_13\n", "ErrorCode_16\n", UPDATA2}, {}, {}, {}, "AAFFEE", End::HALTED,
     "spi=identical app=incomplete boot=absent", PHASE1_SECONDS + 60},

    // Phase-3, bootloader (Phases 1 and 2 skipped).
    {"BootEraseEchoWrong", identity(SOFTWARE_CURRENT, V1, {"boot-erase-echo=wrong"}), {"ErrorCode_10\n", UPDATA3},
     {}, {}, {"ErrorCode_13"}, "F3D1EE", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
    {"BootEraseEchoMissing_Wait60s", identity(SOFTWARE_CURRENT, V2, {"boot-erase-echo=missing"}),
     {"ErrorCode_13\n", "ErrorCode_10\n", UPDATA3}, {}, {}, {}, "F3D1EE", End::HALTED,
     "spi=absent app=absent boot=incomplete", LIMIT_60S},
    {"BootChecksumWrongGoesOn", identity(SOFTWARE_CURRENT, V2, {"reject=3:5:3"}), {"ErrorCode_17\n", NOTICE}, {},
     {{"ErrorCode_17\n", 3}}, {"ErrorCode_18", UPDATA3}, "CCFD", End::WAITING_FOR_DEVICE,
     "spi=absent app=absent boot=identical", SHORT},
    // The eleventh rejection of the phase gets GIVE_UP.
    {"BootChecksumWrongTenBefore", identity(SOFTWARE_CURRENT, V1, {"reject=3:2:11"}), {"ErrorCode_18,", UPDATA3},
     {}, {{"ErrorCode_17\n", 10}}, {NOTICE}, "EAEE", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
    {"BootV2ChecksumByteMissing", identity(SOFTWARE_CURRENT, V2, {"checksum-missing=3:2"}),
     {"ErrorCode_13\n", "ErrorCode_18,", UPDATA3}, {}, {{"ErrorCode_17\n", 0}}, {NOTICE}, "EAEE", End::HALTED,
     "spi=absent app=absent boot=incomplete", SHORT + 5},
    {"BootV2GoOnMissing_Wait60s", identity(SOFTWARE_CURRENT, V2, {"go-on-missing=2"}), {"ErrorCode_13\n", UPDATA3},
     {}, {}, {NOTICE, "ErrorCode_18"}, "AAEE", End::HALTED, "spi=absent app=absent boot=incomplete", LIMIT_60S},
    // The device's sum: no message of its own, only the phase's error line.
    {"BootDeviceSumWrong", identity(SOFTWARE_CURRENT, V2, {"boot-sum-wrong"}), {UPDATA3}, {}, {},
     {NOTICE, "ErrorCode_13", "ErrorCode_18"}, "CCEE", End::HALTED, "spi=absent app=absent", SHORT},
    {"BootDeviceSumMissing_Wait60s", identity(SOFTWARE_CURRENT, V2, {"boot-sum-missing=1"}),
     {"ErrorCode_13\n", UPDATA3}, {}, {}, {NOTICE}, "CCEE", End::HALTED, "spi=absent app=absent", LIMIT_60S},
};

// Host bytes before the cable is pulled (the updater's bytes as the device
// counts them): 1 probe; 2-6 device check; 7 answer; 8-36 authentication;
// then the phases.
const Row PULLED_CABLE_ROWS[] = {
    // The port vanishes under the search: the next passes cannot open it.
    {"DuringSearch", {"--fault", "close-after=1"}, {"No search to ZR48!!", "4.Reboot the ZR48"}, {}, {}, {"ZR48 S/N"},
     "", End::HALTED, "spi=absent app=absent boot=absent", SHORT, true},
    // Missing identification bytes read as 0xFF: a version beyond the
    // package, so nothing is due; the run ends.
    {"DuringIdentification", {"--fault", "close-after=6"}, {"ErrorCode_13\n", "Press any key"}, {}, {},
     {"Phase-1"}, "", End::EXITED_0, "spi=absent app=absent boot=absent", SHORT},
    {"DuringAuthentication", identity(SOFTWARE_CURRENT, V2, {"close-after=25"}),
     {"ErrorCode_14,", "ErrorCode_13\n", "ErrorCode_12\n"}, {"Error!!!!"}, {}, {"Phase-3"}, "", End::EXITED_1,
     "spi=absent app=absent boot=absent", SHORT},
    {"DuringSpiBlocks", identity(SOFTWARE_DUE, V2, {"close-after=2000"}), {"ErrorCode_13\n", UPDATA1}, {}, {},
     {"Phase-2"}, "", End::HALTED, "spi=incomplete app=absent boot=absent", PHASE1_SECONDS + 10},
    {"DuringSpiBlocksV1", identity(SOFTWARE_DUE, V1, {"close-after=2000"}), {"ErrorCode_13\n", UPDATA1}, {}, {},
     {"Phase-2"}, "", End::HALTED, "spi=incomplete app=absent boot=absent", PHASE1_SECONDS + 10},
    // Phase-1 ends at host byte 1,490,969 (F2 and the pre-check follow).
    {"DuringAppBlocks", identity(SOFTWARE_DUE, V2, {"close-after=1491849"}), {"Phase-2\n", UPDATA2}, {}, {},
     {"Phase-3"}, "", End::HALTED, "spi=identical app=incomplete boot=absent", PHASE1_SECONDS + 10},
    {"DuringBootErase", identity(SOFTWARE_CURRENT, V2, {"close-after=40"}), {"ErrorCode_10\n", UPDATA3}, {}, {},
     {NOTICE}, "", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
    {"DuringBootBlocks", identity(SOFTWARE_CURRENT, V2, {"close-after=900"}), {"ErrorCode_13\n", UPDATA3}, {}, {},
     {NOTICE}, "", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
    {"DuringBootBlocksV1", identity(SOFTWARE_CURRENT, V1, {"close-after=900"}), {"ErrorCode_13\n", UPDATA3}, {},
     {}, {NOTICE}, "", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
};

// A screenful of lines at most: a run that repeats a message without end fails here.
constexpr size_t MAX_OUTPUT_LINES = 150;
// Quiet after the last line before a live run counts as halted.
constexpr int HALT_QUIET_MS = 2500;

// Every byte the device received, from the simulator's transcript, as hex.
std::string hostBytes(const std::string& transcriptPath) {
    std::ifstream in(transcriptPath);
    std::string line, bytes;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string stamp, direction, value;
        if (fields >> stamp >> direction >> value && direction == "H>D") bytes += value;
    }
    return bytes;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string expand(std::string pattern, const std::string& report) {
    struct Field {
        const char* token;
        const char* path;
    } fields[] = {{"{response}", "authentication.response"}, {"{precheck}", "phase2.precheck"}};
    for (const Field& f : fields) {
        size_t at = pattern.find(f.token);
        if (at != std::string::npos) pattern.replace(at, std::string(f.token).size(), jsonField(report, f.path));
    }
    return pattern;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FaultMatrixTest : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrixTest, RunEndsInItsFailurePath) {
    const Row& row = GetParam();
    TempDir dir;
    SimRun run(dir.path());
    std::vector<std::string> options = row.simOptions;
    options.insert(options.end(), {"--challenge", "0123456789ABCDEF0F1E2D3C4B5A6978", "--idle-ms", "100000",
                                   "--linger-ms", "3000"});
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(startSim(run.sim, options, dir.path()));
    std::string portPath = run.sim.ptyPath;
    if (row.portVanishes) {
        portPath = dir.path() + "/port";
        ASSERT_EQ(symlink(run.sim.ptyPath.c_str(), portPath.c_str()), 0);
    }
    run.updater = startUpdater(portPath, dir.path(), "Y", true);
    if (row.portVanishes) {
        // The simulator ends as it pulls the cable.
        EXPECT_TRUE(waitForSimEnd(run.sim, 10000));
        unlink(portPath.c_str());
    }
    auto elapsedMs = [&] {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                       .count());
    };

    // The expected lines, in order, each within the row's bound.
    const int boundMs = row.boundSeconds * 1000;
    size_t from = 0;
    std::vector<const char*> expected = row.logged;
    expected.insert(expected.end(), row.consoleOnly.begin(), row.consoleOnly.end());
    for (const char* text : expected) {
        bool shown = waitForOutput(run.updater, text, std::max(0, boundMs - elapsedMs()));
        ASSERT_TRUE(shown) << "no \"" << text << "\" within " << row.boundSeconds << " s:\n" << run.updater.output;
    }
    for (const char* text : row.logged) {
        size_t at = run.updater.output.find(text, from);
        EXPECT_NE(at, std::string::npos) << "\"" << text << "\" out of order:\n" << run.updater.output;
        if (at != std::string::npos) from = at;
    }
    int shownAfterMs = elapsedMs();

    switch (row.end) {
    case End::HALTED:
        EXPECT_EQ(run.waitForUpdater(HALT_QUIET_MS, 15000), RunEnd::HALTED) << run.updater.output;
        break;
    case End::EXITED_0:
    case End::EXITED_1:
        EXPECT_EQ(run.waitForUpdater(HALT_QUIET_MS, 15000), RunEnd::EXITED) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, row.end == End::EXITED_0 ? 0 : 1);
        break;
    case End::WAITING_FOR_DEVICE:
        // The device's part is over; the updater sits out the bootloader's install.
        EXPECT_TRUE(waitForSimEnd(run.sim, 10000));
        EXPECT_FALSE(run.updater.exited) << run.updater.output;
        break;
    }

    std::string log = run.log();
    for (const char* text : row.logged) EXPECT_NE(log.find(text), std::string::npos) << "not in Log.txt: " << text;
    for (const char* text : row.consoleOnly) EXPECT_EQ(log.find(text), std::string::npos) << "logged: " << text;
    for (const Count& c : row.counts) EXPECT_EQ(occurrences(log, c.text), size_t(c.times)) << c.text << "\n" << log;
    for (const char* text : row.absent) EXPECT_EQ(run.updater.output.find(text), std::string::npos) << text;
    EXPECT_LE(occurrences(run.updater.output, "\n"), MAX_OUTPUT_LINES) << run.updater.output;
    // The log ends where the console ends (the console shows more, never less).
    std::string lastLogged = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(run.updater.output.find(lastLogged), std::string::npos) << lastLogged;

    std::string report = run.report();
    if (!row.lastHostBytes.empty()) {
        std::string expectedBytes = expand(row.lastHostBytes, report);
        std::string bytes = hostBytes(run.sim.transcriptPath);
        ASSERT_GE(bytes.size(), expectedBytes.size());
        EXPECT_EQ(bytes.substr(bytes.size() - expectedBytes.size()), expectedBytes)
            << "last bytes the device received";
    }
    std::string verdict = simVerdict(run.sim);
    EXPECT_NE(verdict.find(row.images), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("violations=0"), std::string::npos) << verdict << "\n" << report;
    // No phase closed with PHASE_OK unless the device holds the whole image.
    for (const char* phase : {"phase1", "phase2", "phase3"}) {
        if (jsonField(report, std::string(phase) + ".closing") == "FD") {
            EXPECT_EQ(jsonField(report, std::string(phase) + ".image"), "identical") << phase << "\n" << report;
        }
    }
    RecordProperty("seconds_to_end", shownAfterMs / 1000);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(DeviceFault, FaultMatrixTest, ::testing::ValuesIn(DEVICE_FAULT_ROWS), rowName);
INSTANTIATE_TEST_SUITE_P(PulledCable, FaultMatrixTest, ::testing::ValuesIn(PULLED_CABLE_ROWS), rowName);

}  // namespace

// The Chinese build on a terminal: a UTF-8 terminal shows the Big5 texts in
// UTF-8, while Log.txt, a pipe and any other terminal get the Big5 bytes.
// The Chinese updater is the one scripts/build makes (ZR48_CHINESE_BIN), or
// is built here with the sample package in Chinese (a minute or two the first
// time; the build is kept).
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/catalogue.h"
#include "harness/extra_build.h"
#include "harness/process.h"
#include "harness/sim_harness.h"
#include "support/run_state.h"
#include "support/temp_dir.h"

namespace {

const std::string CHINESE_BUILD_DIR = std::string(ZR48_BINARY_DIR) + "/chinese-update";
// The Chinese updater that scripts/build makes (ZR48_CHINESE_BIN), or one
// built here on first use.
std::string chineseUpdater() {
    const char* built = std::getenv("ZR48_CHINESE_BIN");
    return built && *built ? built : CHINESE_BUILD_DIR + "/zr48-update";
}
// The start of the Chinese not-found text, "搜尋ZR48失敗!", in UTF-8.
const std::string NOT_FOUND_START_UTF8 = "\xE6\x90\x9C\xE5\xB0\x8BZR48\xE5\xA4\xB1\xE6\x95\x97!";

std::string big5ToUtf8(const std::string& text) {
    iconv_t converter = iconv_open("UTF-8", "CP950");
    if (converter == reinterpret_cast<iconv_t>(-1)) return "(no converter)";
    std::string out(text.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* to = &out[0];
    size_t outLeft = out.size();
    size_t result = iconv(converter, &in, &inLeft, &to, &outLeft);
    iconv_close(converter);
    if (result == size_t(-1)) return "(not Big5)";
    out.resize(out.size() - outLeft);
    return out;
}

class ChineseTerminalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* built = std::getenv("ZR48_CHINESE_BIN");
        if (built && *built) return;
        buildError_ = buildOnce({.cmake = ZR48_CMAKE_COMMAND,
                                 .sourceDir = ZR48_SOURCE_DIR,
                                 .buildDir = CHINESE_BUILD_DIR,
                                 .generator = ZR48_CMAKE_GENERATOR,
                                 .settings = {"-DZR48_SAMPLE_LANGUAGE_CODE=2", "-DZR48_TESTS=OFF",
                                              "-DCMAKE_C_COMPILER=" ZR48_C_COMPILER,
                                              "-DCMAKE_CXX_COMPILER=" ZR48_CXX_COMPILER},
                                 .targets = {"zr48-update"}});
    }

    void SetUp() override {
        ASSERT_EQ(buildError_, "");
        resetRunState();
        language = Language::Chinese;
        selectCatalogue();
        notFoundBig5_ = catalogue.notFoundText;
        resetRunState();
    }

    // The Chinese updater with no port to search, in `dir`, on a terminal or
    // a pipe, with `locale` as its only locale variables. Returns what it
    // showed once it has halted.
    std::string runWithoutDevice(const TempDir& dir, bool terminal,
                                 const std::map<std::string, std::string>& locale) {
        ProcessOptions options;
        options.terminal = terminal;
        options.workingDirectory = dir.path();
        options.unsetEnvironment = {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"};
        options.environment = locale;
        options.environment["ZR48_PORTS"] = "";
        ChildProcess updater = startProcess(chineseUpdater(), options);
        EXPECT_EQ(waitForExitOrHalt(updater, 3000, 30000), RunEnd::HALTED) << updater.output;
        killProcess(updater);
        return updater.output;
    }

    std::string notFoundBig5_;
    static std::string buildError_;
};

std::string ChineseTerminalTest::buildError_;

TEST_F(ChineseTerminalTest, Utf8TerminalShowsTheTextsInUtf8AndTheLogKeepsBig5) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> locale;
    } cases[] = {
        {.name = "LC_ALL", .locale = {{"LC_ALL", "C.UTF-8"}}},
        {.name = "LANG alone", .locale = {{"LANG", "C.UTF-8"}}},
        {.name = "LC_CTYPE over a C LANG", .locale = {{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string shown = runWithoutDevice(dir, true, c.locale);
        std::string log = readWholeFile(dir.path() + "/Log.txt");
        ASSERT_NE(log.find(notFoundBig5_), std::string::npos) << log;
        EXPECT_NE(shown.find(NOT_FOUND_START_UTF8), std::string::npos) << shown;
        EXPECT_NE(shown.find(big5ToUtf8(notFoundBig5_)), std::string::npos) << shown;
        // Everything, the ASCII between the texts included, as the log has it in UTF-8.
        EXPECT_EQ(shown, big5ToUtf8(log));
        EXPECT_NE(shown, log);
    }
}

TEST_F(ChineseTerminalTest, OtherTerminalsAndPipesGetTheBig5Bytes) {
    struct Case {
        const char* name;
        bool terminal;
        std::map<std::string, std::string> locale;
    } cases[] = {
        {.name = "C terminal", .terminal = true, .locale = {{"LC_ALL", "C"}}},
        {.name = "no locale set", .terminal = true, .locale = {}},
        {.name = "UTF-8 locale, a pipe", .terminal = false, .locale = {{"LC_ALL", "C.UTF-8"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string shown = runWithoutDevice(dir, c.terminal, c.locale);
        std::string log = readWholeFile(dir.path() + "/Log.txt");
        EXPECT_NE(log.find(notFoundBig5_), std::string::npos) << log;
        EXPECT_EQ(shown, log);
    }
}

// The station of the Chinese package speaks English (its words are not in
// the device's catalogue), on a UTF-8 terminal too; the unit's log, written
// by its worker, keeps the catalogue's Big5 texts.
TEST_F(ChineseTerminalTest, TheStationsOwnWordsAreEnglishAndTheUnitsLogKeepsBig5) {
    resetRunState();
    language = Language::Chinese;
    selectCatalogue();
    const std::string upToDateBig5 = catalogue.upToDateText;
    resetRunState();
    TempDir dir;
    SimProcess unit;
    // Nothing due: no image is sent, so the English simulator's package does not matter.
    ASSERT_TRUE(startSim(unit, {"--serial", "0x000000F1", "--software", "3.3", "--bootloader", "1.5", "--stay"},
                         dir.path()));
    ProcessOptions options;
    options.terminal = true;
    options.workingDirectory = dir.path();
    options.environment = {{"LC_ALL", "C.UTF-8"}};
    options.arguments = {"--station", "--port", unit.ptyPath, "--max-units", "1"};
    ChildProcess station = startProcess(chineseUpdater(), options);
    ASSERT_TRUE(waitForExit(station, 60000)) << station.output;
    EXPECT_EQ(station.exitCode, 0) << station.output;
    const std::string& shown = station.output;
    EXPECT_NE(shown.find("ZR48 station: passed 0, failed 0, nothing due 1, running 0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ZR-000000F1 3.3/1.5 nothing due"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ZR48 station: 1 unit in "), std::string::npos) << shown;
    for (unsigned char c : shown) EXPECT_LT(c, 0x80) << "a byte that is no English text in the station's view";
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/zr48-station-logs"))
        log = readWholeFile(entry.path().string());
    EXPECT_NE(log.find(upToDateBig5), std::string::npos) << log;
    finishSim(unit);
}

}  // namespace

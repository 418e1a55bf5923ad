// Output channels, the percent rule and the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "console/output.h"
#include "support/temp_dir.h"
#include "support/run_state.h"

namespace {

// The sink is a plain function with no state of its own, so what it receives gathers here, and
// each test must start by clearing it.
std::string captured;
void capture(const char* text, size_t length) { captured.append(text, length); }

// Text mode: the log is a text file, with CR LF line ends on Windows.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetRunState();
        captured.clear();
        setConsoleSink(capture);
        openLogFile();
        ASSERT_NE(logFile, nullptr);
    }
    void TearDown() override { resetRunState(); }
    std::string log() { return readAll(dir.path() + "/" + LOG_FILE_NAME); }
    // Built with the fixture, so the directory exists before SetUp opens the log in it, and it
    // goes only after TearDown has run.
    TempDir dir{true};
};

TEST_F(OutputTest, ChannelsFollowTheOutputMode) {
    struct Case {
        OutputMode mode;
        bool detail;
        const char* console;
        const char* logged;
    } cases[] = {
        {OutputMode::Normal, false, "R", "R"},
        {OutputMode::Normal, true, "", ""},
        {OutputMode::Detail, false, "R", ""},
        {OutputMode::Detail, true, "D", "D"},
    };
    for (const Case& c : cases) {
        // Tens hold the mode and units the detail flag, so a failure names its row.
        SCOPED_TRACE(int(c.mode) * 10 + c.detail);
        // Opening after a reset empties the log, so each row sees its own text alone. The sink and
        // the mode are set again after the reset.
        resetOutputState();
        captured.clear();
        setConsoleSink(capture);
        openLogFile();
        outputMode = c.mode;
        if (c.detail) reportDetail("D");
        else report("R");
        EXPECT_EQ(captured, c.console);
        EXPECT_EQ(log(), c.logged);
    }
}

// A percent sign right before the line end begins no conversion and is printed, so "%d%\n" with 45
// gives "45%". The usual "%%" must still give one sign.
TEST_F(OutputTest, PercentBeforeLineEndStandsForItself) {
    struct Case {
        const char* format;
        int value;
        const char* expected;
    } cases[] = {
        {"Updated %d%\n", 45, "Updated 45%\n"},
        {"Updated %d%\n", 100, "Updated 100%\n"},
        {"Updata %d%\n", 0, "Updata 0%\n"},
        {"%d%% done\n", 7, "7% done\n"},
    };
    for (const Case& c : cases) {
        formatText(c.format, c.value);
        EXPECT_STREQ(textBuffer, c.expected) << c.format;
    }
    reportFormatted("Updated %0.0f%\n", 10.81);
    EXPECT_EQ(captured, "Updated 11%\n");
}

TEST_F(OutputTest, ReportDoesNotFormatItsTextAgain) {
    report("Updated 0%\n");
    // Were this text used as a format, %d and %s would read arguments that nobody passed.
    report("100%d%s\n");
    EXPECT_EQ(captured, "Updated 0%\n100%d%s\n");
    EXPECT_EQ(log(), captured);
}

TEST_F(OutputTest, ExactHalfRoundsToEven) {
    // All three values are exact in binary, so each is a true tie and goes to the even neighbour:
    // 10.5 to 10, 11.5 to 12, 0.5 to 0.
    formatText("%0.0f|%0.0f|%0.0f", 10.5, 11.5, 0.5);
    EXPECT_STREQ(textBuffer, "10|12|0");
}

TEST_F(OutputTest, NegativeValueInHexIsItsTwosComplement) {
    formatText("ErrorCode_18,%X,%x\n", -1, 0x7f5c);
    EXPECT_STREQ(textBuffer, "ErrorCode_18,FFFFFFFF,7f5c\n");
}

TEST_F(OutputTest, BytesReachConsoleAndLogUnchanged) {
    // A hex escape takes in every hex digit that follows; j and M are none, so both escapes end
    // where they should.
    const char big5[] = "\xB7j\xB4MZR48\t\xA4\xC9\n";
    report(big5);
    EXPECT_EQ(captured, big5);
    EXPECT_EQ(log(), big5);
}

TEST_F(OutputTest, EveryLoggedTextIsOnDiskAtOnce) {
    report("first\n");
    // Read through another stream while the log is still open.
    EXPECT_EQ(log(), "first\n");
}

TEST_F(OutputTest, ANewRunEmptiesTheLog) {
    report("old run\n");
    resetOutputState();
    openLogFile();
    EXPECT_EQ(log(), "");
}

// Without the fixture, whose SetUp demands a log that opens.
TEST(OutputLogTest, UnwritableDirectoryWarnsAndRunsOn) {
    TempDir dir(true);
    resetOutputState();
    captured.clear();
    setConsoleSink(capture);
    // A directory named Log.txt cannot be opened as a file.
    ASSERT_TRUE(dir.makeSubdirectory(LOG_FILE_NAME));
    openLogFile();
    EXPECT_EQ(logFile, nullptr);
    EXPECT_NE(captured.find("Log.txt"), std::string::npos) << captured;
    captured.clear();
    report("still shown\n");
    EXPECT_EQ(captured, "still shown\n");
    // No TearDown does this here, and the sink must not stay set for later tests.
    resetOutputState();
}

}  // namespace

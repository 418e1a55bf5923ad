// Every error line in plain words: a failure's headline names its step and
// its cause (a pulled unit before anything else, refusals counted), a passed
// unit's retries are one line, repeated lines are counted once, an erased
// version is "blank", and every line of the table is in the usage page.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/error_words.h"

namespace {

// Checks the plain wording built from a run's raw error lines: the headline of an outcome, the
// counted list of lines, the word for an erased version, and the match between the word table and
// the usage page. Two small helpers build the line lists in the order a run would produce them,
// since both order and repetition affect the results. The headline cases run through one table;
// the last test walks ERROR_WORDS itself, so a new entry there also needs its row in the page.
std::vector<std::string> repeated(const std::string& line, int count) {
    return std::vector<std::string>(size_t(count), line);
}

// `a` is taken by value, so the caller's list stays as it was; the lines of `b` follow those of
// `a`.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ErrorWords, AHeadlineNamesTheStepTheCauseAndWhatToDo) {
    const std::string phaseEnd = " Updata Error !! Please reboot ZR48 and Upgrade software,Updata1 Error";
    // The Chinese package's sentence before the same ending.
    const std::string chineseEnd = " \xA4\xC9\xAF\xC5\xA5\xA2\xB1\xD1!,Updata2 Error";
    // Counts cover every refusal: ten ErrorCode_15 and the ErrorCode_18 that gave up make eleven,
    // and two ErrorCode_15 with trailing fields plus a bare one make three. The cause is not
    // simply the first or last line: write errors outrank an earlier ErrorCode_13, and a phase's
    // closing line yields to a more specific one before it.
    const struct {
        const char* name;
        const char* result;
        // Named in the headline of a failed or interrupted run; the passed cases have one too, but
        // their headline leaves it out.
        const char* step;
        std::vector<std::string> lines;
        // Empty when there is nothing to tell, as for a unit that passed without errors or had
        // nothing due.
        const char* headline;
    } cases[] = {
        {.name = "ten refusals and the one that gave up",
         .result = "failed",
         .step = "Phase-1",
         .lines = joined(repeated("ErrorCode_15", 10), {"ErrorCode_18,8647,8646", phaseEnd}),
         .headline = "Phase-1 failed: the unit refused blocks eleven times; reseat the cable and try again"},
        {.name = "a unit pulled out: its write errors come before any time-out",
         .result = "failed",
         .step = "Phase-2",
         .lines = joined({"ErrorCode_13"}, repeated("SendCommand:: WriteFile error", 8)),
         .headline = "unit removed during Phase-2; put it back in its cradle and update it again"},
        {.name = "the cause before the phase's closing line",
         .result = "failed",
         .step = "Phase-1",
         .lines = {"ErrorCode_6", phaseEnd},
         .headline = "Phase-1 failed: the unit did not confirm the start of a memory segment; restart the unit and "
                     "try again"},
        {.name = "ErrorCode_1 is not ErrorCode_15",
         .result = "failed",
         .step = "identification",
         .lines = {"ErrorCode_1"},
         .headline = "identification failed: the unit reported a fault of its own; restart the unit and try again; "
                     "if it fails again, set it aside for repair"},
        {.name = "only a phase's closing line, in Chinese",
         .result = "failed",
         .step = "Phase-2",
         .lines = {chineseEnd},
         .headline = "Phase-2 failed: the unit did not take its software; restart the unit and try again"},
        {.name = "a line of no known form",
         .result = "failed",
         .step = "Phase-3",
         .lines = {"something new"},
         .headline = "Phase-3 failed; restart the unit and try again"},
        {.name = "a passed unit's refused blocks",
         .result = "passed",
         .step = "verification",
         .lines = joined(repeated("ErrorCode_15,F6,80F5", 2), {"ErrorCode_15"}),
         .headline = "3 blocks sent again"},
        {.name = "a passed unit without errors",
         .result = "passed",
         .step = "verification",
         .lines = {},
         .headline = ""},
        {.name = "nothing due",
         .result = "not due",
         .step = "confirmation",
         .lines = {},
         .headline = ""},
        {.name = "interrupted",
         .result = "interrupted",
         .step = "Phase-1",
         .lines = {},
         .headline = "interrupted in Phase-1; update it again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeHeadline(c.result, c.step, c.lines), c.headline);
    }
}

TEST(ErrorWords, RepeatedLinesAreCountedOnceInTheirFirstOrder) {
    const std::vector<std::string> lines =
        joined(repeated("ErrorCode_15", 10), {"ErrorCode_18,8647,8646", "ErrorCode_15"});
    // The eleventh ErrorCode_15 comes after the ErrorCode_18 line, yet is added to the first
    // entry; a line that occurs once carries no count. The default sign is the UTF-8
    // multiplication sign, and its literal is split before "11" because a hex escape would
    // otherwise take those digits in.
    EXPECT_EQ(countedLines(lines),
              (std::vector<std::string>{"ErrorCode_15 \xC3\x97" "11", "ErrorCode_18,8647,8646"}));
    EXPECT_EQ(countedLines(lines, ASCII_COUNT_SIGN),
              (std::vector<std::string>{"ErrorCode_15 x11", "ErrorCode_18,8647,8646"}));
    EXPECT_TRUE(countedLines({}).empty());
}

TEST(ErrorWords, AnErasedVersionIsBlank) {
    // 16777215 is 0xFFFFFF and 255 is 0xFF, so every bit of the version is set. A version one
    // lower in its last part is an ordinary one and passes through unchanged, as does an empty
    // text.
    EXPECT_EQ(versionWords("16777215.255"), "blank");
    EXPECT_EQ(versionWords("3.2"), "3.2");
    EXPECT_EQ(versionWords("16777215.254"), "16777215.254");
    EXPECT_EQ(versionWords(""), "");
}

// The usage page's table is the program's: each line with its meaning and
// what to do, as a row.
TEST(ErrorWords, EveryLineOfTheTableIsInTheUsagePage) {
    std::ifstream page(std::string(ZR48_SOURCE_DIR) + "/docs/usage.md");
    std::stringstream text;
    text << page.rdbuf();
    const std::string usage = text.str();
    // A page that cannot be opened reads as empty text; stopping here gives one clear failure
    // instead of one for each table entry.
    ASSERT_FALSE(usage.empty());
    for (size_t i = 0; i < ERROR_WORDS_COUNT; ++i) {
        const ErrorWords& words = ERROR_WORDS[i];
        SCOPED_TRACE(words.line);
        // The row is searched for as exact text, spaces and backticks included, so rewording a
        // meaning or an action in either place fails until the other follows.
        const std::string row = std::string("| `") + words.line + "` | " + words.meaning + " | " + words.action + " |";
        EXPECT_NE(usage.find(row), std::string::npos) << row;
        // Each line's own entry is the one it finds.
        EXPECT_EQ(errorWordsFor(words.line), &words);
    }
}

}  // namespace

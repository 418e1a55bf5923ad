// Every error line the updater shows, the device's numbered ones and its
// own, in plain words: what it means and what the technician does about
// it. The station's view and page, its summary and --history read a
// failure through these; the ledger and the reports keep the lines as shown.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// How a line weighs when an attempt's lines are read for their cause.
enum class ErrorWeight {
    Retry,     // a block sent again: harmless when the unit passed
    Cause,     // says what went wrong
    Removed,   // the port took nothing: the unit or its cable was pulled
    Summary,   // a phase's closing line, which only repeats that it failed
};

struct ErrorWords {
    const char* line;     // the line's fixed part: it begins the line, or for a phase's closing line ends it
    const char* meaning;
    const char* action;
    ErrorWeight weight;
};

extern const ErrorWords ERROR_WORDS[];
extern const size_t ERROR_WORDS_COUNT;

// The entry for a line as shown, or nullptr for a line of no known form.
const ErrorWords* errorWordsFor(const std::string& line);

// The lines in their first order, a repeated one once with its count:
// "ErrorCode_15 ×10"; `sign` stands before the count.
inline constexpr const char* COUNT_SIGN = " \xC3\x97";  // " ×", in UTF-8
inline constexpr const char* ASCII_COUNT_SIGN = " x";
std::vector<std::string> countedLines(const std::vector<std::string>& lines, const char* sign = COUNT_SIGN);

// One line on a failed attempt: the step and its cause, and what to do
// ("Phase-1 failed: the unit refused blocks eleven times; reseat the cable
// and try again"; "unit removed during Phase-2; ..."). `step` is the step
// the attempt stopped in, "" when it stopped before one began.
std::string failureHeadline(const std::string& step, const std::vector<std::string>& lines);

// On a unit that passed: its blocks sent again ("3 blocks sent again");
// without any, its other error lines ("1 error line on the way, none that
// stopped it"); "" when it has none.
std::string retriedWords(const std::vector<std::string>& lines);

// The line that tells how an attempt ended, for its result: a failure's
// headline, a passed unit's blocks sent again, an interrupted attempt's
// step; "" when there is nothing to tell (nothing due, declined).
std::string outcomeHeadline(const std::string& result, const std::string& step, const std::vector<std::string>& lines);

// A version as a person reads it: an erased one (every bit set, shown
// "16777215.255") is "blank"; any other is as given.
std::string versionWords(const std::string& shown);

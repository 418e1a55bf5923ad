#include "records/error_words.h"

#include <cctype>

namespace {

const char* const TRY_AGAIN = "restart the unit and try again";
const char* const RESEAT = "reseat the cable and try again";
const char* const REPAIR = "restart the unit and try again; if it fails again, set it aside for repair";
const char* const PUT_BACK = "put it back in its cradle and update it again";
const char* const NOTHING_IF_PASSED = "nothing if the unit passed; if it failed, reseat the cable and try again";
// An erased version word: every bit set, 24 of them the major number's.
const char* const ERASED_VERSION = "16777215.255";
const char* const NUMBER_WORDS[] = {"no",       "one",     "two",     "three",     "four",     "five",     "six",
                                    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
                                    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
// The line of a phase that gave up after the device refused its blocks.
const char* const GAVE_UP_LINE = "ErrorCode_18";
const char* const CHECKSUMS_LINE = "tempCks=";

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Where the entry's text stands in the line: at its beginning, or for a
// phase's closing line (which the catalogue's sentence begins) anywhere.
size_t placeOfForm(const std::string& line, const std::string& fixed, ErrorWeight weight) {
    if (weight == ErrorWeight::Summary) return line.find(fixed);
    return line.compare(0, fixed.size(), fixed) == 0 ? 0 : std::string::npos;
}

// A line of the entry's form; a number does not go on after its text:
// "ErrorCode_1" is not "ErrorCode_15".
bool lineOfForm(const std::string& line, const ErrorWords& words) {
    const std::string fixed = words.line;
    const size_t at = placeOfForm(line, fixed, words.weight);
    if (at == std::string::npos) return false;
    const size_t after = at + fixed.size();
    return after >= line.size() || !isDigit(fixed.back()) || !isDigit(line[after]);
}

std::string timesWords(size_t count) {
    if (count < sizeof NUMBER_WORDS / sizeof NUMBER_WORDS[0]) return NUMBER_WORDS[count];
    return std::to_string(count);
}

// The refusals among the lines; a refused block's checksums line goes with its refusal's.
size_t blocksSentAgain(const std::vector<std::string>& lines) {
    size_t count = 0;
    for (const std::string& line : lines) {
        const ErrorWords* words = errorWordsFor(line);
        count += words && words->weight == ErrorWeight::Retry && std::string(words->line) != CHECKSUMS_LINE;
    }
    return count;
}

// The line that says best what went wrong: the unit pulled out, else the
// first cause, else a refusal, else a phase's closing line.
const ErrorWords* causeOf(const std::vector<std::string>& lines) {
    const ErrorWords* found[4] = {nullptr, nullptr, nullptr, nullptr};
    for (const std::string& line : lines) {
        const ErrorWords* words = errorWordsFor(line);
        if (words && !found[int(words->weight)]) found[int(words->weight)] = words;
    }
    for (ErrorWeight weight : {ErrorWeight::Removed, ErrorWeight::Cause, ErrorWeight::Retry, ErrorWeight::Summary})
        if (found[int(weight)]) return found[int(weight)];
    return nullptr;
}

}  // namespace

// In the order they are looked for; a line's first entry of its form is its own.
const ErrorWords ERROR_WORDS[] = {
    {"ErrorCode_1", "the unit reported a fault of its own", REPAIR, ErrorWeight::Cause},
    {"ErrorCode_2", "the unit refused to tell its serial number and versions", TRY_AGAIN, ErrorWeight::Cause},
    {"ErrorCode_4", "the unit did not confirm the end of its settings and resources", TRY_AGAIN, ErrorWeight::Cause},
    {"ErrorCode_5", "the unit did not confirm that it erased its memory", REPAIR, ErrorWeight::Cause},
    {"ErrorCode_6", "the unit did not confirm the start of a memory segment", TRY_AGAIN, ErrorWeight::Cause},
    {"ErrorCode_10", "the unit did not confirm that it erased its bootloader", REPAIR, ErrorWeight::Cause},
    {"ErrorCode_12", "the unit refused the authentication: its key does not match this package",
     "check that it is a ZR48 of this package; if it is, set it aside for repair", ErrorWeight::Cause},
    {"ErrorCode_13", "the unit stopped answering", "check the cable and that the unit is on, then try again",
     ErrorWeight::Cause},
    {"ErrorCode_14", "the port would not send to the unit", "check the cable and the port, then try again",
     ErrorWeight::Cause},
    {"ErrorCode_15", "the unit refused a block, which was sent again", NOTHING_IF_PASSED, ErrorWeight::Retry},
    {"ErrorCode_16", "the unit did not confirm a block of its software", RESEAT, ErrorWeight::Cause},
    {"ErrorCode_17", "the unit refused a block of its bootloader, which was sent again", NOTHING_IF_PASSED,
     ErrorWeight::Retry},
    {GAVE_UP_LINE, "the unit refused blocks too often and the updater gave up", RESEAT, ErrorWeight::Cause},
    {CHECKSUMS_LINE, "the checksums of a refused block, for the developers", NOTHING_IF_PASSED, ErrorWeight::Retry},
    {"SendCommand:: WriteFile error", "the port took nothing: the unit was removed or its cable pulled", PUT_BACK,
     ErrorWeight::Removed},
    {"sendBuf: WriteFile error", "the port took nothing: the unit was removed or its cable pulled", PUT_BACK,
     ErrorWeight::Removed},
    {"sendBuf: port took nothing", "the port took nothing for seconds and the block was given up", RESEAT,
     ErrorWeight::Cause},
    {"SetCommTimeouts fail", "the port refused its settings", "plug the cable in again, or use another port",
     ErrorWeight::Cause},
    {"Error!!!!", "the unit did not take the start of the authentication", TRY_AGAIN, ErrorWeight::Cause},
    {"Legalize Error", "the unit refused the authentication's answer", TRY_AGAIN, ErrorWeight::Cause},
    {"Error3", "the unit answered the check before its software wrongly", TRY_AGAIN, ErrorWeight::Cause},
    {"App Error", "the unit did not take its software", TRY_AGAIN, ErrorWeight::Summary},
    {"Updata1 Error", "the unit did not take its settings and resources", TRY_AGAIN, ErrorWeight::Summary},
    {"Updata2 Error", "the unit did not take its software", TRY_AGAIN, ErrorWeight::Summary},
    {"Updata3 Error", "the unit did not take its bootloader", TRY_AGAIN, ErrorWeight::Summary},
    {"Verification failed: the unit did not answer again", "the unit did not come back after its update",
     "restart the unit; if it does not start, set it aside for repair", ErrorWeight::Cause},
    {"Verification failed: another unit answered", "another unit answered in its cradle",
     "keep one unit per cradle, then update this one again", ErrorWeight::Cause},
    {"Verification failed", "the unit does not report the package's versions after its update", TRY_AGAIN,
     ErrorWeight::Cause},
};
const size_t ERROR_WORDS_COUNT = sizeof ERROR_WORDS / sizeof ERROR_WORDS[0];

const ErrorWords* errorWordsFor(const std::string& line) {
    for (const ErrorWords& words : ERROR_WORDS)
        if (lineOfForm(line, words)) return &words;
    return nullptr;
}

std::vector<std::string> countedLines(const std::vector<std::string>& lines, const char* sign) {
    std::vector<std::string> distinct;
    std::vector<size_t> counts;
    for (const std::string& line : lines) {
        size_t i = 0;
        while (i < distinct.size() && distinct[i] != line) ++i;
        if (i == distinct.size()) {
            distinct.push_back(line);
            counts.push_back(0);
        }
        ++counts[i];
    }
    for (size_t i = 0; i < distinct.size(); ++i)
        if (counts[i] > 1) distinct[i] += sign + std::to_string(counts[i]);
    return distinct;
}

std::string failureHeadline(const std::string& step, const std::vector<std::string>& lines) {
    const ErrorWords* cause = causeOf(lines);
    if (cause && cause->weight == ErrorWeight::Removed)
        return "unit removed" + (step.empty() ? std::string() : " during " + step) + "; " + cause->action;
    const std::string failed = (step.empty() ? std::string("failed") : step + " failed");
    if (!cause) return failed + "; " + TRY_AGAIN;
    std::string meaning = cause->meaning;
    // Each refusal before the last was a line of its own.
    const size_t refusals = blocksSentAgain(lines) + 1;
    if (std::string(cause->line) == GAVE_UP_LINE && refusals > 1)
        meaning = "the unit refused blocks " + timesWords(refusals) + " times";
    return failed + ": " + meaning + "; " + cause->action;
}

std::string retriedWords(const std::vector<std::string>& lines) {
    const size_t count = blocksSentAgain(lines);
    if (count > 0) return std::to_string(count) + (count == 1 ? " block sent again" : " blocks sent again");
    if (lines.empty()) return "";
    // A line the run got over, such as a reply that came late.
    return std::to_string(lines.size()) + (lines.size() == 1 ? " error line" : " error lines") +
           " on the way, none that stopped it";
}

std::string outcomeHeadline(const std::string& result, const std::string& step, const std::vector<std::string>& lines) {
    if (result == "passed") return retriedWords(lines);
    if (result == "failed") return failureHeadline(step, lines);
    if (result == "interrupted")
        return "interrupted" + (step.empty() ? std::string() : " in " + step) + "; update it again";
    return "";
}

std::string versionWords(const std::string& shown) { return shown == ERASED_VERSION ? "blank" : shown; }

#include "records/run_record.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "platform/platform.h"

RunRecord runRecord = {};

namespace {

std::vector<const RunRecordReader*> readers;

// Tells every reader that has the member `tell`.
template <typename Member, typename... Args>
void tellReaders(Member RunRecordReader::*tell, Args... args) {
    for (const RunRecordReader* reader : readers)
        if (reader->*tell) (reader->*tell)(args...);
}

size_t indexOf(RunStep step) { return size_t(step); }

const char* const STEP_NAMES[RUN_STEP_COUNT] = {
    nullptr, "search", "identification", "confirmation", "authentication", "Phase-1", "Phase-2", "Phase-3",
};

// The progress lines of the transfers: "Updated 45%", and "Updata 45%" in the
// variant-1 SPI phase.
const char* const PROGRESS_LINE_HEADS[] = {"Updated ", "Updata "};

// The percentage a progress line shows, -1 for any other line.
int shownPercent(const std::string& line) {
    for (const char* head : PROGRESS_LINE_HEADS) {
        const size_t length = std::strlen(head);
        if (line.compare(0, length, head) != 0) continue;
        const size_t digits = line.find_first_not_of("0123456789", length);
        if (digits == length || digits == std::string::npos || line.compare(digits, std::string::npos, "%") != 0)
            return -1;
        return std::atoi(line.c_str() + length);
    }
    return -1;
}

// A line that reports a fault: the numbered error lines, the phases' error
// lines and the transport's write failures all say "error" or "fail".
bool isErrorLine(const std::string& line) {
    for (const char* word : {"Error", "error", "fail"})
        if (line.find(word) != std::string::npos) return true;
    return false;
}

// The line's ASCII part: the Chinese texts stay out of the record.
std::string asciiOnly(const std::string& line) {
    std::string text;
    for (char c : line)
        if (c >= ' ' && c < 0x7F) text += c;
    size_t begin = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

void takeLine(const std::string& line) {
    const int percent = shownPercent(line);
    if (percent >= 0) tellReaders(&RunRecordReader::progress, percent);
    std::string text = asciiOnly(line);
    if (text.empty() || !isErrorLine(text)) return;
    runRecord.errors[indexOf(runRecord.step)].push_back(text);
    tellReaders(&RunRecordReader::errorLine, text);
}

void setStatus(RunStep step, StepStatus status) {
    runRecord.status[indexOf(step)] = status;
    tellReaders(&RunRecordReader::stepStatus, step, status);
}

}  // namespace

const char* stepName(RunStep step) { return STEP_NAMES[indexOf(step)]; }

const char* stepStatusName(StepStatus status) {
    switch (status) {
    case StepStatus::NotRun: return "not run";
    case StepStatus::Run: return "run";
    case StepStatus::Skipped: return "skipped";
    case StepStatus::Ok: return "ok";
    case StepStatus::Failed: return "failed";
    }
    return "unknown";
}

void beginStep(RunStep step) {
    runRecord.step = step;
    setStatus(step, StepStatus::Run);
}

void endStep(StepStatus status) {
    const RunStep step = runRecord.step;
    runRecord.step = RunStep::None;
    setStatus(step, status);
    if (step == RunStep::Identification && status == StepStatus::Ok) tellReaders(&RunRecordReader::identified);
    tellReaders(&RunRecordReader::stepEnded);
}

void enterSkippedStep(RunStep step) { runRecord.step = step; }

void subscribeToRunRecord(const RunRecordReader* reader) {
    if (std::find(readers.begin(), readers.end(), reader) == readers.end()) readers.push_back(reader);
}

void unsubscribeFromRunRecord(const RunRecordReader* reader) {
    readers.erase(std::remove(readers.begin(), readers.end(), reader), readers.end());
}

void recordHalt() {
    runRecord.halted = true;
    // A halt can come after the last text of a line that has no line end.
    if (!runRecord.partialLine.empty()) takeLine(runRecord.partialLine);
    runRecord.partialLine.clear();
    if (runRecord.step != RunStep::None) setStatus(runRecord.step, StepStatus::Failed);
}

void captureConsole(const char* text, size_t length) {
    platformConsoleWrite(text, length);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\n') {
            runRecord.partialLine += text[i];
            continue;
        }
        takeLine(runRecord.partialLine);
        runRecord.partialLine.clear();
    }
}

void resetRunRecord() { runRecord = {}; }

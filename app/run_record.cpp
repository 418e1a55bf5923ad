#include "app/run_record.h"

#include "platform/platform.h"

RunRecord runRecord = {};

namespace {

void (*stepEndHook)() = nullptr;

void stepEnded() {
    if (stepEndHook) stepEndHook();
}

size_t indexOf(RunStep step) { return size_t(step); }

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
    std::string text = asciiOnly(line);
    if (!text.empty() && isErrorLine(text)) runRecord.errors[indexOf(runRecord.step)].push_back(text);
}

}  // namespace

void beginStep(RunStep step) {
    runRecord.step = step;
    runRecord.status[indexOf(step)] = StepStatus::Run;
}

void endStep(StepStatus status) {
    runRecord.status[indexOf(runRecord.step)] = status;
    runRecord.step = RunStep::None;
    stepEnded();
}

void setStepEndHook(void (*hook)()) { stepEndHook = hook; }

void recordHalt() {
    runRecord.halted = true;
    // A halt can come after the last text of a line that has no line end.
    if (!runRecord.partialLine.empty()) takeLine(runRecord.partialLine);
    runRecord.partialLine.clear();
    if (runRecord.step != RunStep::None) runRecord.status[indexOf(runRecord.step)] = StepStatus::Failed;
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

#include "station/live_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "station/screen_text.h"

namespace {

// Columns of a row; the state takes what is left.
constexpr size_t PORT_WIDTH = 9;
constexpr size_t SERIAL_WIDTH = 11;
constexpr size_t VERSIONS_WIDTH = 7;
constexpr size_t STEP_WIDTH = 14;
constexpr size_t PERCENT_WIDTH = 4;
constexpr size_t TIME_WIDTH = 7;
// The unit's columns with the blank after each, left empty in a row without a unit.
constexpr size_t UNIT_COLUMNS_WIDTH = SERIAL_WIDTH + VERSIONS_WIDTH + STEP_WIDTH + PERCENT_WIDTH + TIME_WIDTH + 5;
// What the state column keeps when the port column grows: its longest words.
constexpr size_t STATE_ROOM = sizeof "done, remove the unit" - 1;
constexpr int64_t REDRAW_PAUSE_MS = 200;
const char* const VERIFICATION_STEP = "verification";
constexpr int64_t CLOCK_REDRAW_MS = 1000;

bool onTerminal = false;
std::vector<std::string> shownFrame;
int64_t lastDrawMs = 0;

// Cut to `width`, or padded to it and a blank after.
std::string cell(const std::string& text, size_t width) {
    if (text.size() > width) return text.substr(0, width) + " ";
    return text + std::string(width - text.size() + 1, ' ');
}

std::string rightCell(const std::string& text, size_t width) {
    if (text.size() >= width) return text.substr(0, width) + " ";
    return std::string(width - text.size(), ' ') + text + " ";
}

std::string cutTo(std::string line, size_t width) {
    line = headColumns(line, width);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string unitsText(int count) { return std::to_string(count) + (count == 1 ? " unit" : " units"); }

std::string resultWords(const std::string& result) {
    if (result == "not due") return "nothing due";
    if (result == "failed") return "FAILED";
    return result;
}

// The step column: the step in progress, or how the attempt ended.
std::string stepCell(const Slot& slot) {
    if (slot.phase == SlotPhase::Updating || attemptRunsElsewhere(slot)) return slot.step;
    if (slot.phase != SlotPhase::Done) return "";
    if (slot.otherUnitAnswered) return "FAILED other unit";
    if (slot.result == "failed" && !slot.step.empty()) return "FAILED " + slot.step;
    return resultWords(slot.result);
}

std::string stateCell(const Slot& slot) {
    switch (slot.phase) {
    case SlotPhase::NoPort: return "no such port";
    case SlotPhase::Denied: return "permission denied";
    case SlotPhase::Busy: return "busy: another program";
    case SlotPhase::Empty: return slot.note.empty() ? "no unit" : slot.note;
    case SlotPhase::Checking: return "looking for a unit";
    case SlotPhase::Updating: return "updating";
    case SlotPhase::Done:
        if (!slot.unwritten.empty()) return "done, NOT RECORDED";
        if (attemptRunsElsewhere(slot)) return "updating";
        return slot.updatedAt.empty() ? "done, remove the unit" : "already updated";
    }
    return "";
}

bool showsUnit(const Slot& slot) { return slot.phase == SlotPhase::Updating || slot.phase == SlotPhase::Done; }

// The port column grows to the longest slot name, as far as a line of
// `width` keeps the unit's columns and the state's words whole.
size_t portWidth(size_t width) {
    size_t longest = PORT_WIDTH;
    for (const Slot& slot : stationSlots) longest = std::max(longest, textColumns(slotName(slot.port, slot.label)));
    const size_t room = UNIT_COLUMNS_WIDTH + 1 + STATE_ROOM;
    return std::max(PORT_WIDTH, std::min(longest, width > room ? width - room : 0));
}

// A slot's name padded to the column, or its end when it is longer: the end
// of a by-path port or of a label tells one cradle from the next.
std::string nameCell(const std::string& name, size_t width) {
    const std::string shown = tailColumns(name, width);
    return shown + std::string(width - textColumns(shown) + 1, ' ');
}

std::string slotRow(const Slot& slot, int64_t nowMs, size_t portColumns) {
    std::string row = nameCell(slotName(slot.port, slot.label), portColumns);
    if (!showsUnit(slot)) return row + std::string(UNIT_COLUMNS_WIDTH, ' ') + stateCell(slot);
    const bool running = slot.phase == SlotPhase::Updating || attemptRunsElsewhere(slot);
    const std::string versions = slot.software.empty() ? "" : slot.software + "/" + slot.bootloader;
    // A unit that failed only when asked again had all of its update: no
    // percentage, and its step takes that column too ("FAILED verification").
    const bool failedInTransfer = slot.result == "failed" && slot.step != VERIFICATION_STEP;
    const std::string percent = running || failedInTransfer ? std::to_string(slot.percent) + "%" : "";
    const std::string stepAndPercent = percent.empty()
                                           ? cell(stepCell(slot), STEP_WIDTH + 1 + PERCENT_WIDTH)
                                           : cell(stepCell(slot), STEP_WIDTH) + rightCell(percent, PERCENT_WIDTH);
    const int64_t endMs = running ? nowMs : slot.attemptEndMs;
    return row + cell(slot.serial, SERIAL_WIDTH) + cell(versions, VERSIONS_WIDTH) + stepAndPercent +
           rightCell(elapsedText(endMs - slot.attemptStartMs), TIME_WIDTH) + stateCell(slot);
}

// ", already updated 2", only once there is one: for the summary (the
// header has no room for it at 80 columns; the rows say it).
std::string alreadyUpdatedCount() {
    return stationTally.alreadyUpdated ? ", already updated " + std::to_string(stationTally.alreadyUpdated) : "";
}

// Likewise the sessions whose records could not all be written.
std::string unrecordedCount() {
    return stationTally.unrecorded ? ", not recorded " + std::to_string(stationTally.unrecorded) : "";
}

std::string headerLine(int64_t nowMs) {
    return "ZR48 station: passed " + std::to_string(stationTally.passed) + ", failed " +
           std::to_string(stationTally.failed) + ", nothing due " + std::to_string(stationTally.notDue) +
           ", running " + std::to_string(unitsInAttempt()) + ", " + oneDecimal(unitsPerHour(nowMs)) + " units/h";
}

// A passed unit's error lines are those of blocks sent again: retries, not faults.
std::string errorsText(const std::string& result, const std::string& errors) {
    return result == "passed" ? "retried: " + errors : errors;
}

std::string titleLine(size_t portColumns) {
    return cell("PORT", portColumns) + cell("SERIAL", SERIAL_WIDTH) + cell("SW/BOOT", VERSIONS_WIDTH) +
           cell("STEP", STEP_WIDTH) + rightCell("%", PERCENT_WIDTH) + rightCell("TIME", TIME_WIDTH) + "STATE";
}

std::string footerLine() {
    if (stationLimits.stopping) return "Stopping: no new unit starts. Ctrl+C again ends the running ones.";
    return "Ctrl+C: no new unit starts, the running ones finish.";
}

std::string clockText() {
    std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&now));
    return text;
}

// The records not written, after the error lines if there are any.
std::string unwrittenTail(const std::string& errors, const std::string& unwritten) {
    if (unwritten.empty()) return "";
    return (errors.empty() ? ": " : "; ") + unwritten;
}

// An attempt that did not pass, or whose records could not all be written.
std::string summaryLine(const FinishedAttempt& attempt) {
    std::string line = "  " + slotName(attempt.port, attempt.label) + " " +
                       (attempt.serial.empty() ? "(no serial)" : attempt.serial) + ": " + resultWords(attempt.result);
    const bool ended = attempt.result == "passed" || attempt.result == "not due";
    if (!attempt.step.empty() && !ended) line += " in " + attempt.step;
    if (!attempt.errors.empty()) line += ": " + attempt.errors;
    return line + unwrittenTail(attempt.errors, attempt.unwritten);
}

void write(const std::string& text) { platformConsoleWrite(text.data(), text.size()); }

void drawFrame(const std::vector<std::string>& frame) {
    if (!shownFrame.empty()) platformEraseLines(int(shownFrame.size()));
    std::string text;
    for (const std::string& line : frame) text += line + "\n";
    write(text);
    shownFrame = frame;
}

void printChanges() {
    std::string text;
    const std::string clock = clockText();
    for (const SlotChange& change : slotChanges) text += changeLine(change, clock) + "\n";
    slotChanges.clear();
    if (!text.empty()) write(text);
}

int frameColumns() {
    int columns = platformTerminalColumns();
    return columns > 0 ? columns : VIEW_COLUMNS;
}

}  // namespace

std::string elapsedText(int64_t ms) {
    const int64_t seconds = ms < 0 ? 0 : ms / 1000;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)(seconds / 3600),
                      (long long)(seconds / 60 % 60), (long long)(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
    return text;
}

std::vector<std::string> viewFrame(int64_t nowMs, int columns, bool running) {
    const size_t width = size_t(columns > 1 ? columns - 1 : 1);
    const size_t portColumns = portWidth(width);
    std::vector<std::string> frame = {headerLine(nowMs), titleLine(portColumns)};
    for (const Slot& slot : stationSlots) frame.push_back(slotRow(slot, nowMs, portColumns));
    for (const Slot& slot : stationSlots) {
        if (slot.phase != SlotPhase::Done) continue;
        const std::string name = slotName(slot.port, slot.label) + " " + slot.serial + ": ";
        if (!slot.unwritten.empty()) frame.push_back(name + slot.unwritten);
        if (!slot.errors.empty()) frame.push_back(name + errorsText(slot.result, slot.errors));
        if (!slot.updatedAt.empty()) frame.push_back(name + "already updated " + slot.updatedAt + ", answered N");
    }
    if (running) frame.push_back(footerLine());
    for (std::string& line : frame) line = cutTo(line, width);
    return frame;
}

std::string changeLine(const SlotChange& change, const std::string& clock) {
    std::string line =
        clock + " " + slotName(change.port, change.label) + (change.serial.empty() ? "" : " " + change.serial);
    switch (change.kind) {
    case ChangeKind::Found: return line + " found: " + change.detail;
    case ChangeKind::StepBegun: return line + " " + change.detail;
    case ChangeKind::Progress: return line + " " + change.detail;
    case ChangeKind::PortState: return line + " " + change.detail;
    case ChangeKind::Result: {
        line += " " + resultWords(change.detail);
        if (change.detail == "failed" && !change.step.empty()) line += " in " + change.step;
        line += " after " + elapsedText(change.elapsedMs);
        if (!change.errors.empty()) line += ": " + errorsText(change.detail, change.errors);
        return line + unwrittenTail(change.errors, change.unwritten) + "; done, remove the unit";
    }
    case ChangeKind::AlreadyUpdated:
        return line + " already updated " + change.detail + ": answered N; remove the unit";
    case ChangeKind::AnsweredHere: return line + " answered here for the verification of " + change.detail;
    case ChangeKind::Unwritten: return line + " not recorded: " + change.detail;
    }
    return line;
}

void beginView() {
    onTerminal = platformOutputIsTerminal();
    shownFrame.clear();
    lastDrawMs = 0;
}

void updateView(int64_t nowMs, bool now) {
    if (!onTerminal) {
        printChanges();
        return;
    }
    slotChanges.clear();
    if (!now && nowMs - lastDrawMs < REDRAW_PAUSE_MS) return;
    std::vector<std::string> frame = viewFrame(nowMs, frameColumns(), true);
    if (!now && frame == shownFrame && nowMs - lastDrawMs < CLOCK_REDRAW_MS) return;
    drawFrame(frame);
    lastDrawMs = nowMs;
}

void showStationLine(const std::string& text) {
    if (!onTerminal) {
        printChanges();
        write(clockText() + " " + text + "\n");
        return;
    }
    // Above the frame, which is drawn afresh below it.
    if (!shownFrame.empty()) platformEraseLines(int(shownFrame.size()));
    shownFrame.clear();
    write(text + "\n");
}

void closeView(int64_t nowMs) {
    if (onTerminal) drawFrame(viewFrame(nowMs, frameColumns(), false));
    else printChanges();
    std::string text;
    for (const std::string& line : summaryLines(nowMs)) text += line + "\n";
    write(text);
}

std::vector<std::string> summaryLines(int64_t nowMs) {
    std::vector<std::string> lines = {
        "ZR48 station: " + unitsText(finishedUnits()) + " in " + elapsedText(nowMs - stationTally.startMs) +
        ": passed " + std::to_string(stationTally.passed) + ", failed " + std::to_string(stationTally.failed) +
        ", nothing due " + std::to_string(stationTally.notDue) + alreadyUpdatedCount() + unrecordedCount()};
    for (const FinishedAttempt& attempt : finishedAttempts) {
        if ((attempt.result == "passed" || attempt.result == "not due") && attempt.unwritten.empty()) continue;
        lines.push_back(summaryLine(attempt));
    }
    for (const FinishedAttempt& placement : unrecordedPlacements) lines.push_back(summaryLine(placement));
    return lines;
}

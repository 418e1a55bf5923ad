#include "station/live_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "records/error_words.h"
#include "station/screen_text.h"
#include "station/station.h"

namespace {

// Columns of a row; the state takes what is left.
constexpr size_t PORT_WIDTH = 9;
constexpr size_t SERIAL_WIDTH = 11;
constexpr size_t VERSIONS_WIDTH = 7;   // the narrowest: a row's before and after widen it
constexpr size_t STEP_WIDTH = 14;
constexpr size_t PERCENT_WIDTH = 4;
constexpr size_t TIME_WIDTH = 7;
// The unit's columns with the blank after each but the versions', left empty in a row without a unit.
constexpr size_t UNIT_COLUMNS_WIDTH = SERIAL_WIDTH + STEP_WIDTH + PERCENT_WIDTH + TIME_WIDTH + 4;
const char* const VIEW_ARROW = " -> ";
// What the state column keeps when the port or versions column grows: its longest words.
constexpr size_t STATE_ROOM = sizeof "done, remove the unit" - 1;
constexpr int64_t REDRAW_PAUSE_MS = 200;
// Compared with slot.step in slotRow, so it has to match the step name in the worker's events.
const char* const VERIFICATION_STEP = "verification";
// A frame equal to the one shown is still drawn again after this long.
constexpr int64_t CLOCK_REDRAW_MS = 1000;

// Set by beginView; until then the plain lines apply.
bool onTerminal = false;
// The lines now standing on the terminal, empty when there is nothing to erase.
std::vector<std::string> shownFrame;
int64_t lastDrawMs = 0;

// Cut to `width`, or padded to it and a blank after.
std::string cell(const std::string& text, size_t width) {
    // Either way the result has width + 1 characters, so the columns line up: "COM3" in a width of
    // 9 gets 9 - 4 + 1 = 6 blanks.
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

// Other results, such as "passed" and "interrupted", are shown as they come.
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

std::string stateCell(const Slot& slot, int64_t nowMs) {
    switch (slot.phase) {
    case SlotPhase::NoPort: return "no such port";
    case SlotPhase::Denied: return "permission denied";
    case SlotPhase::Busy: return "busy: another program";
    case SlotPhase::Empty: return slot.note.empty() ? "no unit" : slot.note;
    case SlotPhase::Checking: return slot.fleetWaiting ? "waiting for the fleet" : "looking for a unit";
    case SlotPhase::Updating:
        if (slot.waitEndMs > nowMs) return waitWords(slot, nowMs);
        return slot.fleetUnreachable ? "updating, fleet unreachable" : "updating";
    case SlotPhase::Done:
        if (!slot.unwritten.empty()) return "done, NOT RECORDED";
        if (attemptRunsElsewhere(slot)) return slot.waitEndMs > nowMs ? waitWords(slot, nowMs) : "updating";
        return slot.fleetUnreachable ? "done, fleet unreachable, remove the unit" : "done, remove the unit";
    }
    return "";
}

bool showsUnit(const Slot& slot) { return slot.phase == SlotPhase::Updating || slot.phase == SlotPhase::Done; }

// The widths of the columns that grow: the port's and the versions'.
struct ViewColumns {
    size_t port = PORT_WIDTH;
    size_t versions = VERSIONS_WIDTH;
};

// The port column grows to the longest slot name, as far as a line of
// `width` keeps the unit's columns and the state's words whole.
size_t portWidth(size_t width) {
    size_t longest = PORT_WIDTH;
    for (const Slot& slot : stationSlots) longest = std::max(longest, textColumns(slotName(slot.port, slot.label)));
    const size_t room = UNIT_COLUMNS_WIDTH + VERSIONS_WIDTH + 1 + 1 + STATE_ROOM;
    return std::max(PORT_WIDTH, std::min(longest, width > room ? width - room : 0));
}

// A slot's name padded to the column, or its end when it is longer: the end
// of a by-path port or of a label tells one cradle from the next.
std::string nameCell(const std::string& name, size_t width) {
    const std::string shown = tailColumns(name, width);
    return shown + std::string(width - textColumns(shown) + 1, ' ');
}

// The versions' column fits the widest before and after of the rows when
// the window leaves the longest state its room beside it; otherwise it
// holds the versions before, and the line under the rows the after.
size_t versionsWidth(size_t frameWidth, size_t portColumns) {
    size_t width = VERSIONS_WIDTH;
    for (const Slot& slot : stationSlots)
        if (showsUnit(slot)) width = std::max(width, versionsWords(slot, VIEW_ARROW).size());
    const size_t beforeState = portColumns + 1 + UNIT_COLUMNS_WIDTH + 1;
    return beforeState + width + STATE_ROOM <= frameWidth ? width : VERSIONS_WIDTH;
}

ViewColumns viewColumns(size_t frameWidth) {
    ViewColumns columns;
    columns.port = portWidth(frameWidth);
    columns.versions = versionsWidth(frameWidth, columns.port);
    return columns;
}

// The versions as the column holds them: before and after where it has room.
std::string versionsCell(const Slot& slot, size_t versionsColumn) {
    const std::string both = versionsWords(slot, VIEW_ARROW);
    if (both.size() <= versionsColumn) return both;
    return slot.software.empty() ? "" : versionWords(slot.software) + "/" + versionWords(slot.bootloader);
}

std::string slotRow(const Slot& slot, int64_t nowMs, const ViewColumns& columns) {
    const size_t versionsColumn = columns.versions;
    std::string row = nameCell(slotName(slot.port, slot.label), columns.port);
    if (!showsUnit(slot))
        return row + std::string(UNIT_COLUMNS_WIDTH + versionsColumn + 1, ' ') + stateCell(slot, nowMs);
    const bool running = slot.phase == SlotPhase::Updating || attemptRunsElsewhere(slot);
    const std::string versions = versionsCell(slot, versionsColumn);
    // A unit that failed only when asked again had all of its update: no
    // percentage, and its step takes that column too ("FAILED verification").
    const bool failedInTransfer = slot.result == "failed" && slot.step != VERIFICATION_STEP;
    const std::string percent = running || failedInTransfer ? std::to_string(slot.percent) + "%" : "";
    const std::string stepAndPercent = percent.empty()
                                           ? cell(stepCell(slot), STEP_WIDTH + 1 + PERCENT_WIDTH)
                                           : cell(stepCell(slot), STEP_WIDTH) + rightCell(percent, PERCENT_WIDTH);
    const int64_t endMs = running ? nowMs : slot.attemptEndMs;
    return row + cell(slot.serial, SERIAL_WIDTH) + cell(versions, versionsColumn) + stepAndPercent +
           rightCell(elapsedText(endMs - slot.attemptStartMs), TIME_WIDTH) + stateCell(slot, nowMs);
}

std::string attemptsText(int count) { return std::to_string(count) + (count == 1 ? " attempt" : " attempts"); }

// "passed 3 (1 after a failed attempt), nothing due 1": the outcomes that units have.
std::string outcomeCounts(const UnitCounts& counts) {
    std::string text;
    auto add = [&](int count, const std::string& words) {
        if (count) text += (text.empty() ? "" : ", ") + words + " " + std::to_string(count);
    };
    add(counts.passed, "passed");
    if (counts.passedAfterFailure)
        text += " (" + std::to_string(counts.passedAfterFailure) + " after a failed attempt)";
    add(counts.failed, "failed");
    add(counts.notDue, "nothing due");
    add(counts.alreadyUpdated, "already updated");
    return text.empty() ? "none finished" : text;
}

// Likewise the sessions whose records could not all be written.
std::string unrecordedCount() {
    return stationTally.unrecorded ? ", not recorded " + std::to_string(stationTally.unrecorded) : "";
}

// Units by their last attempt; an already updated one only once there is
// one, and the attempts last, where a narrow window cuts.
std::string headerLine(int64_t nowMs) {
    const UnitCounts counts = unitCounts();
    const std::string already =
        counts.alreadyUpdated ? ", already updated " + std::to_string(counts.alreadyUpdated) : "";
    return "ZR48 station: passed " + std::to_string(counts.passed) + ", failed " + std::to_string(counts.failed) +
           ", nothing due " + std::to_string(counts.notDue) + already + ", running " +
           std::to_string(unitsInAttempt()) + "; " + attemptsText(counts.attempts) + ", " +
           oneDecimal(unitsPerHour(nowMs)) + "/h";
}

std::string titleLine(const ViewColumns& columns) {
    return cell("PORT", columns.port) + cell("SERIAL", SERIAL_WIDTH) + cell("SW/BOOT", columns.versions) +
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

// A headline and, in brackets, the lines shown, each repeated one once with
// its count: what a log of the station keeps for whoever looks into it.
std::string withLines(const std::string& headline, const std::string& errors) {
    if (errors.empty()) return headline;
    std::string lines;
    for (const std::string& line : countedLines(errorLinesOf(errors), ASCII_COUNT_SIGN))
        lines += (lines.empty() ? "" : "; ") + line;
    return headline + " [" + lines + "]";
}

// A unit whose last attempt did not pass, or an attempt whose records could
// not all be written: the failure's headline, or its result.
std::string summaryLine(const FinishedAttempt& attempt) {
    const std::string headline = attempt.result == "passed" ? std::string()
                                 : outcomeHeadline(attempt.result, attempt.step, errorLinesOf(attempt.errors));
    const std::string told = headline.empty() ? resultWords(attempt.result) : withLines(headline, attempt.errors);
    const std::string line = "  " + slotName(attempt.port, attempt.label) + " " +
                             (attempt.serial.empty() ? "(no serial)" : attempt.serial) + ": " + told;
    return line + unwrittenTail(headline, attempt.unwritten);
}

void write(const std::string& text) { platformConsoleWrite(text.data(), text.size()); }

// Expects the cursor on the line below the previous frame, where the newline after each line
// leaves it. The new frame goes out in a single write and becomes the one to erase next time.
void drawFrame(const std::vector<std::string>& frame) {
    if (!shownFrame.empty()) platformEraseLines(int(shownFrame.size()));
    std::string text;
    for (const std::string& line : frame) text += line + "\n";
    write(text);
    shownFrame = frame;
}

// Empties the queue, so a change is printed once; the lines of one call share one time of day.
void printChanges() {
    std::string text;
    const std::string clock = clockText();
    for (const SlotChange& change : slotChanges) text += changeLine(change, clock) + "\n";
    slotChanges.clear();
    if (!text.empty()) write(text);
}

// On a pipe the fleet's state is told as it turns: all sent, unreachable,
// stopped; lines merely waiting to be sent are no turn.
std::string shownFleetTurn;

void printFleetTurn() {
    const std::string state = uplinkState();
    auto says = [&state](const char* words) { return state.find(words) != std::string::npos; };
    const char* turn = says("sending stopped")     ? "stopped"
                       : says("unreachable since") ? "unreachable"
                       : says("all sent")          ? "all sent"
                                                   : nullptr;
    if (!turn || shownFleetTurn == turn) return;
    shownFleetTurn = turn;
    write(clockText() + " " + state + "\n");
}

int frameColumns() {
    int columns = platformTerminalColumns();
    return columns > 0 ? columns : VIEW_COLUMNS;
}

}  // namespace

std::string elapsedText(int64_t ms) {
    // Whole seconds, rounded down; a negative span counts as 0. For 3723000 ms the 3723 s give
    // 3723 / 3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3, so "1:02:03".
    const int64_t seconds = ms < 0 ? 0 : ms / 1000;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)(seconds / 3600),
                      (long long)(seconds / 60 % 60), (long long)(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
    return text;
}

std::string installingWords(int64_t msLeft) { return "installing bootloader, " + elapsedText(msLeft) + " left"; }

std::string waitWords(const Slot& slot, int64_t nowMs) {
    return slot.waitEndMs > nowMs ? installingWords(slot.waitEndMs - nowMs) : "";
}

std::string versionsWords(const Slot& slot, const std::string& arrow) {
    if (slot.software.empty()) return "";
    const std::string before = versionWords(slot.software) + "/" + versionWords(slot.bootloader);
    if (slot.afterSoftware.empty()) return before;
    return before + arrow + versionWords(slot.afterSoftware) + "/" + versionWords(slot.afterBootloader);
}

std::string slotHeadline(const Slot& slot) {
    if (slot.phase != SlotPhase::Done || attemptRunsElsewhere(slot)) return "";
    return outcomeHeadline(slot.result, slot.step, errorLinesOf(slot.errors));
}

std::vector<std::string> viewFrame(int64_t nowMs, int columns, bool running) {
    const size_t width = size_t(columns > 1 ? columns - 1 : 1);
    const ViewColumns widths = viewColumns(width);
    const size_t versionsColumn = widths.versions;
    std::vector<std::string> frame = {headerLine(nowMs)};
    if (!uplinkState().empty()) frame.push_back(uplinkState());
    frame.push_back(titleLine(widths));
    for (const Slot& slot : stationSlots) frame.push_back(slotRow(slot, nowMs, widths));
    for (const Slot& slot : stationSlots) {
        if (slot.phase != SlotPhase::Done) continue;
        const std::string name = slotName(slot.port, slot.label) + " " + slot.serial + ": ";
        if (!slot.unwritten.empty()) frame.push_back(name + slot.unwritten);
        // The versions after, where the row has no room for them.
        const std::string both = versionsWords(slot, VIEW_ARROW);
        const std::string after = both.size() > versionsColumn && !attemptRunsElsewhere(slot) ? both : "";
        const std::string headline = slotHeadline(slot);
        if (!after.empty() || !headline.empty())
            frame.push_back(name + after + (after.empty() || headline.empty() ? "" : "; ") + headline);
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
        const std::string headline = outcomeHeadline(change.detail, change.step, errorLinesOf(change.errors));
        line += " " + resultWords(change.detail);
        if (change.detail == "failed" && !change.step.empty()) line += " in " + change.step;
        line += " after " + elapsedText(change.elapsedMs);
        if (!headline.empty()) line += ": " + withLines(headline, change.errors);
        return line + unwrittenTail(headline, change.unwritten) + "; done, remove the unit";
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
        printFleetTurn();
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
        // Queued changes go out first, so the lines keep the order in which things happened.
        printChanges();
        write(clockText() + " " + text + "\n");
        return;
    }
    // Above the frame, which is drawn afresh below it.
    if (!shownFrame.empty()) platformEraseLines(int(shownFrame.size()));
    // With nothing marked as shown, the next frame is drawn below this text instead of erasing it.
    // It also differs from the empty frame, so updateView draws it as soon as the redraw pause is
    // over.
    shownFrame.clear();
    write(text + "\n");
}

// The last frame is drawn without regard to the redraw pause. The summary then stands below it
// while shownFrame still holds it, so beginView has to run before another frame is drawn.
void closeView(int64_t nowMs) {
    if (onTerminal) drawFrame(viewFrame(nowMs, frameColumns(), false));
    else printChanges();
    std::string text;
    for (const std::string& line : summaryLines(nowMs)) text += line + "\n";
    write(text);
}

std::vector<std::string> summaryLines(int64_t nowMs) {
    const UnitCounts counts = unitCounts();
    std::vector<std::string> lines = {"ZR48 station: " + unitsText(counts.units) + " in " +
                                      elapsedText(nowMs - stationTally.startMs) + ": " + outcomeCounts(counts) +
                                      "; " + attemptsText(counts.attempts) + unrecordedCount()};
    for (const FinishedAttempt& attempt : finishedAttempts)
        if (listedAsFailure(attempt)) lines.push_back(summaryLine(attempt));
    for (const FinishedAttempt& placement : unrecordedPlacements) lines.push_back(summaryLine(placement));
    if (!uplinkState().empty()) lines.push_back(uplinkState());
    return lines;
}

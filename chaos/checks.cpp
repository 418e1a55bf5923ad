/*
 * Judges one finished schedule by nine checks that compare what the updater said of itself (exit
 * code, report, console, log, events) with each other and with what the simulator saw of the unit.
 * judgeSchedule names the outcome first and then fills the checks, many of them once for the first
 * run and once for the recovery, joined by both(). A check gives held, broken, or an empty Check
 * where the run has nothing to say on it. Apart is kept for a mismatch that the host had no means
 * of noticing.
 */
#include "checks.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "package_layout.h"

// The position is the link: entry i names checks[i] as judgeSchedule fills it, so the two must be
// reordered together.
const char* const CHECK_NAMES[CHECK_COUNT] = {
    "ends within its bound",
    "no crash, no sanitizer finding",
    "exit 0 only for a unit updated or not due",
    "the failed step agrees everywhere",
    "every line shown is in the log, in order",
    "a cut update completes on the next run",
    "a reply held under its limit is waited for, one held past it fails the run",
    "no protocol violation before the fault",
    "exit 0 only on versions the unit reports afterwards",
};

namespace {

using Steps = std::vector<std::string>;

// The step that a non-zero exit code stands for (--batch).
struct ExitMeaning {
    int code;
    Steps steps;
    const char* endResult;  // the end event's result
};

// Exit 0 has no steps, which failedStepAgrees reads as "nothing may have failed". Its end result
// is left empty because two results fit it, and they are tested there.
const ExitMeaning EXIT_MEANINGS[] = {
    {0, {}, ""},
    {1, {"authentication"}, "failed"},
    {3, {"search"}, "not found"},
    {4, {"identification", "confirmation", "authentication"}, "failed"},
    {5, {"Phase-1", "Phase-2", "Phase-3", "verification"}, "failed"},
};

// The error lines that end a run, and the steps each may end. A time-out
// line ends the identification, the answer or the authentication (the
// answer's step goes on without the byte, so it may also stand last in a run
// that went on); every other error line is followed by one of these.
struct EndingLine {
    const char* key;
    Steps steps;
    bool timeOut;
};

// Each key must be spelled exactly as errorKey returns it, since endingLine compares whole keys.
// That is why the order of ErrorCode_12 and ErrorCode_1 does not matter here.
const EndingLine ENDING_LINES[] = {
    {",Updata1 Error", {"Phase-1"}, false},
    {",Updata2 Error", {"Phase-2"}, false},
    {",Updata3 Error", {"Phase-3"}, false},
    {"Error3!!!!!", {"Phase-2"}, false},  // the pre-check refused: shown, never logged
    {"ErrorCode_12", {"authentication"}, false},
    {"ErrorCode_1", {"identification"}, false},
    {"No search to ZR48!!", {"search"}, false},
    {"ErrorCode_13", {"identification", "confirmation", "authentication", "verification"}, true},
    {"ErrorCode_14", {"identification", "confirmation", "authentication", "verification"}, true},
    {"Verification failed", {"verification"}, false},
};

// Shown on the console and never logged, by design.
const char* const CONSOLE_ONLY_TEXTS[] = {
    "Legalize Error!!!!!\n", "Error3!!!!!\n", "Error!!!!", "SendCommand:: WriteFile error\n",
};

// Searched in this order, so the mark that stands first here is quoted even when another occurs
// earlier in the text.
const char* const SANITIZER_MARKS[] = {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                                       "runtime error:"};

// An exit code outside this list counts as a crash. The codes must match those of EXIT_MEANINGS,
// or failedStepAgrees finds no step for them.
const int DOCUMENTED_EXIT_CODES[] = {0, 1, 3, 4, 5};

bool contains(const Steps& steps, const std::string& step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
}

std::string listed(const Steps& steps) {
    std::string text;
    for (const std::string& s : steps) text += (text.empty() ? "" : " or ") + s;
    return text.empty() ? "none" : text;
}

Check held() { return {Verdict::Held, ""}; }
Check broken(const std::string& why) { return {Verdict::Broken, why}; }

// Points into the static table; null for a code that is not in it, such as 2.
const ExitMeaning* exitMeaning(int code) {
    for (const ExitMeaning& m : EXIT_MEANINGS)
        if (m.code == code) return &m;
    return nullptr;
}

// Reduces a console line to the key used in ENDING_LINES, or "" when it is no error line. The
// fixed phrases are tried first. Otherwise the whole code is cut out up to a comma or line end: in
// "x ErrorCode_13,y" it starts at 2, ends at 14 and gives "ErrorCode_13", so a longer code is
// never taken for ErrorCode_1.
std::string errorKey(const std::string& line) {
    for (const char* key : {",Updata1 Error", ",Updata2 Error", ",Updata3 Error", "Error3!!!!!", "No search to ZR48!!",
                            "Verification failed"})
        if (line.find(key) != std::string::npos) return key;
    size_t at = line.find("ErrorCode_");
    if (at == std::string::npos) return "";
    size_t end = line.find_first_of(",\n", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A line counts as an error line even when its code is not in ENDING_LINES; endingLine then gives
// null for it.
std::string lastErrorLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line))
        if (!errorKey(line).empty()) last = line;
    return last;
}

const EndingLine* endingLine(const std::string& line) {
    std::string key = errorKey(line);
    for (const EndingLine& e : ENDING_LINES)
        if (key == e.key) return &e;
    return nullptr;
}

// The name of the first step with status "failed", or "" when none failed or there is no usable
// report. Callers tell these two apart by testing the report themselves.
std::string firstFailedStep(const nlohmann::json& report) {
    if (!report.is_object() || !report.contains("steps")) return "";
    for (const nlohmann::json& step : report["steps"])
        if (step.value("status", "") == "failed") return step.value("name", "");
    return "";
}

std::string firstFailedStepEvent(const std::vector<nlohmann::json>& events) {
    for (const nlohmann::json& e : events)
        if (e.value("event", "") == "step" && e.value("state", "") == "failed") return e.value("step", "");
    return "";
}

// The pointer refers into the caller's vector and holds only as long as that is left unchanged.
const nlohmann::json* endEvent(const std::vector<nlohmann::json>& events) {
    for (const nlohmann::json& e : events)
        if (e.value("event", "") == "end") return &e;
    return nullptr;
}

// "" stands for no report as well as for an answer that is not a string, so it equals neither
// "yes" nor "up to date".
std::string answerOf(const UpdaterRun& run) {
    return run.report.is_object() && run.report["answer"].is_string() ? run.report["answer"].get<std::string>() : "";
}

std::string sanitizerFinding(const std::string& errors) {
    for (const char* mark : SANITIZER_MARKS) {
        size_t at = errors.find(mark);
        // Quotes from the mark to the end of its line. Without a newline the length comes out
        // huge, and substr cuts it at the end of the text.
        if (at != std::string::npos) return errors.substr(at, errors.find('\n', at) - at);
    }
    return "";
}

// A run that was still going is not a crash; withinBound and the outcome "hang" deal with it. A
// sanitizer finding makes a crash even of a run that exits with a documented code.
bool crashed(const UpdaterRun& run) {
    if (!run.ended) return false;
    return std::find(std::begin(DOCUMENTED_EXIT_CODES), std::end(DOCUMENTED_EXIT_CODES), run.exitCode) ==
               std::end(DOCUMENTED_EXIT_CODES) ||
           !sanitizerFinding(run.errors).empty();
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f s", seconds);
    return text;
}

Check withinBound(const UpdaterRun& run, const char* which) {
    if (!run.ran) return {};
    if (run.ended) return held();
    return broken(std::string(which) + " run still going after its bound of " + secondsText(run.boundSeconds));
}

Check noCrash(const UpdaterRun& run, const char* which) {
    if (!run.ran || !run.ended) return {};
    std::string finding = sanitizerFinding(run.errors);
    // Tested before crashed(), which is also true for a finding but would lead to a message with
    // the exit code only.
    if (!finding.empty()) return broken(std::string(which) + " run: " + finding);
    if (crashed(run)) return broken(std::string(which) + " run: exit code " + std::to_string(run.exitCode));
    return held();
}

// A broken verdict wins from either side, the first run's reason before the recovery's. Otherwise
// a stands unless it does not apply, so a schedule without a recovery is judged on its first run
// alone.
Check both(Check a, const Check& b) {
    if (a.verdict == Verdict::Broken) return a;
    if (b.verdict == Verdict::Broken || a.verdict == Verdict::NotApplicable) return b;
    return a;
}

// The identification travels without a checksum: a byte the line changed on
// its way to the host is taken as sent, and the versions it shows decide what
// is due. True when the schedule's fault did that.
bool identificationChangedOnTheLine(const DeviceSide& device) {
    if (!device.report.contains("/chaos/faults"_json_pointer)) return false;
    for (const nlohmann::json& f : device.report["chaos"]["faults"]) {
        // A fault without a "lost" field is taken as lost and does not count: a byte that never
        // arrived cannot have been misread. A numeric session shows that the fault did fire.
        if (f.value("kind", "") == "noise" && f.value("phase", "") == "identification" &&
            f.value("direction", "") == "device-to-host" && !f.value("lost", true) && f.contains("session") &&
            f["session"].is_number())
            return true;
    }
    return false;
}

// Not what the exit code says, but nothing the host could have seen either.
Check blindSpotOr(const DeviceSide& device, const std::string& why) {
    if (device.report.value("/chaos/blindSpot"_json_pointer, false))
        return {Verdict::Apart, "the simulator accepted a block changed on the way"};
    if (identificationChangedOnTheLine(device))
        return {Verdict::Apart, "the line changed a byte of the identification on its way to the host"};
    return broken(why);
}

// Exit 0 has two honest grounds, each tested against the simulator's side: "up to date" needs a
// unit with nothing due, and another answer needs a unit that was in fact updated.
Check exitZeroOnlyWhenTrue(const ScheduleRun& run) {
    const UpdaterRun& u = run.first;
    if (!u.ended || u.exitCode != 0) return {};
    const nlohmann::json& plan = run.device.report.is_object() ? run.device.report["plan"] : nlohmann::json();
    // One part due is enough. A missing plan or field counts as due, so that an "up to date" is
    // not held true without evidence.
    bool due = !plan.is_object() || plan.value("software", true) || plan.value("bootloader", true);
    if (answerOf(u) == "up to date") {
        if (!due) return held();
        return blindSpotOr(run.device, "exit 0 as nothing due, but the unit was due (" + run.device.verdict + ")");
    }
    if (deviceUpdated(run.device)) return held();
    return blindSpotOr(run.device, "exit 0 and the answer '" + answerOf(u) + "', but " + run.device.verdict);
}

// Follows one failure through four witnesses: the exit code, the report, the last error line on
// the console and the events. The first disagreement is returned, so later comparisons may rely on
// the earlier ones. Runs that hung or crashed are left to the checks for those.
Check failedStepAgrees(const UpdaterRun& u) {
    if (!u.ended || crashed(u)) return {};
    const ExitMeaning* meaning = exitMeaning(u.exitCode);
    // Codes that are not documented have already left as crashes, so this is met only when the two
    // tables of codes differ.
    if (!meaning) return broken("exit code " + std::to_string(u.exitCode) + " names no step");
    if (!u.report.is_object()) return broken("no report");
    std::string reported = firstFailedStep(u.report);
    // The default -2 is no documented exit code, so a report without the field cannot pass as
    // agreeing.
    if (u.report.value("exitCode", -2) != u.exitCode)
        return broken("the report's exit code differs from the process's " + std::to_string(u.exitCode));
    // Exit 5 goes with a failed "Phase-2" but not with "search". A non-zero code with no failed
    // step is broken too, since "" is in no list.
    if (meaning->steps.empty() ? !reported.empty() : !contains(meaning->steps, reported))
        return broken("exit " + std::to_string(u.exitCode) + " but the report's failed step is '" + reported + "'");
    std::string line = lastErrorLine(u.console);
    const EndingLine* ending = endingLine(line);
    // The line must be able to end that very step: "Phase-2" fits ",Updata2 Error" and
    // "Error3!!!!!", but not ",Updata1 Error". An unknown code or no error line at all does not
    // fit.
    if (!reported.empty() && !(ending && contains(ending->steps, reported)))
        return broken("the report's failed step is " + reported + ", the last error line '" + line + "' ends " +
                      (ending ? listed(ending->steps) : "none"));
    // A time-out line may be left over from a run that went on and succeeded, so it alone is no
    // contradiction.
    if (reported.empty() && ending && !ending->timeOut)
        return broken("nothing failed, yet the last error line is '" + line + "'");
    // Without events asked for, the report and the console are the whole evidence.
    if (!u.eventsAsked) return held();
    if (!u.eventsError.empty()) return broken("an event line is no JSON: " + u.eventsError);
    const nlohmann::json* end = endEvent(u.events);
    if (!end) return broken("no end event");
    if (end->value("exitCode", -2) != u.exitCode)
        return broken("the end event's exit code differs from the process's " + std::to_string(u.exitCode));
    std::string result = end->value("result", "");
    bool resultFits = meaning->code == 0 ? result == "passed" || result == "not due" : result == meaning->endResult;
    if (!resultFits) return broken("exit " + std::to_string(u.exitCode) + " but the end event says '" + result + "'");
    std::string evented = firstFailedStepEvent(u.events);
    // Both are "" after a success, so a failed step that appears in the events alone is caught
    // here as well.
    if (evented != reported)
        return broken("the failed step is '" + reported + "' in the report, '" + evented + "' in the events");
    return held();
}

// Takes the console-only texts out wherever they occur. Their order matters: were "Error!!!!"
// removed before "Legalize Error!!!!!\n", the leftover "Legalize !\n" would look like a line
// missing from the log.
std::string withoutConsoleOnly(std::string text) {
    for (const char* only : CONSOLE_ONLY_TEXTS) {
        const std::string t = only;
        for (size_t at; (at = text.find(t)) != std::string::npos;) text.erase(at, t.size());
    }
    return text;
}

// What remains of the console must equal the log byte for byte, so lines that are only in the log,
// or in another order, break the check too.
Check shownIsLogged(const UpdaterRun& u, const char* which) {
    if (!u.ran) return {};
    std::string shown = withoutConsoleOnly(u.console);
    if (shown == u.log) return held();
    // Finds the first differing byte and quotes the console line around it. Shown "ab\ncd\n"
    // against log "ab\ncx\n" part at 4, the line starts at 3, and "cd" is quoted.
    size_t at = 0;
    while (at < shown.size() && at < u.log.size() && shown[at] == u.log[at]) ++at;
    size_t lineStart = shown.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    return broken(std::string(which) + " run: the log departs from the screen at '" +
                  shown.substr(lineStart, shown.find('\n', at) - lineStart) + "'");
}

// A recovery that did not run is broken only when the unit's state called for one; otherwise there
// is nothing to judge. Exit 0 is not enough for a recovery that ran: the simulator must also find
// the unit complete.
Check recovered(const ScheduleRun& run) {
    if (!run.recovery.ran) {
        if (recoveryDue(run.device)) return broken("the unit as it was left could not be started: " + run.recoveredDevice.verdict);
        return {};
    }
    const UpdaterRun& r = run.recovery;
    if (r.ended && r.exitCode == 0 && unitComplete(run.recoveredDevice)) return held();
    return broken("the run after the cut ended with exit " + std::to_string(r.exitCode) + ": " +
                  run.recoveredDevice.verdict + " " + lastErrorLine(r.console));
}

// These words must match the ones outcomeOf returns.
bool succeeded(const std::string& outcome) { return outcome == "updated" || outcome == "not due"; }

// The device answers late, but within the limit the host gives that byte: the
// run must go on as if nothing happened. Past the limit the host must give
// up (a byte that comes after its limit is no answer).
Check delaysAsDrawn(const ScheduleRun& run, const std::string& outcome) {
    bool under = false, over = false;
    for (const Fault& f : run.schedule.faults) {
        if (f.kind == "delay-under") under = true;
        else if (f.kind == "delay-over") over = true;
        else return {};
    }
    // Only schedules drawn purely from delays of one kind get here with a case to judge. With no
    // fault, or with both kinds, under equals over and the outcome proves nothing about the limit.
    if (under == over || !run.first.ended || crashed(run.first)) return {};
    if (under) return succeeded(outcome) ? held() : broken("a reply held under its limit, yet the run " + outcome);
    return succeeded(outcome) ? broken("a reply held past its limit, yet the run ended " + outcome) : held();
}

// The session in which the schedule's fault fired; 0 when none did.
long faultSession(const nlohmann::json& report) {
    long first = 0;
    if (report.contains("/chaos/faults"_json_pointer))
        for (const nlohmann::json& f : report["chaos"]["faults"])
            if (f.contains("session") && f["session"].is_number()) {
                long n = f["session"].get<long>();
                first = first == 0 || n < first ? n : first;
            }
    return first;
}

// The simulator counts every byte off the protocol; those before its fault
// left the line are the updater's own. The sessions after the fault's (a
// restart, a cut that came back) still carry its consequences.
Check protocolKept(const DeviceSide& device, const char* which) {
    const nlohmann::json& r = device.report;
    if (!r.is_object() || !r.contains("sessions")) return {};
    const long last = faultSession(r);
    for (const nlohmann::json& session : r["sessions"]) {
        // Relies on the sessions being listed in ascending order. With a fault in session 2,
        // sessions 1 and 2 are judged and the loop stops at 3. When no fault fired, last is 0 and
        // the whole list is judged.
        if (last > 0 && session.value("session", 0L) > last) break;
        long count = session.value("violationsBeforeFault", 0L);
        if (count == 0) continue;
        const nlohmann::json& list = session["violations"];
        std::string first = list.is_array() && !list.empty() ? list[0].get<std::string>() : "";
        return broken(std::string(which) + " run: " + std::to_string(count) +
                      " protocol violation(s) before the fault, the first: " + first);
    }
    return held();
}

// The versions of a unit as the simulator's report names them ("blank" for
// erased), as the updater's report shows them.
std::string shownAsReported(const std::string& simVersion) {
    return simVersion == "blank" ? "16777215.255" : simVersion;
}

// A version as the simulator's report names it ("blank" for erased) that
// the package would update.
bool olderThanThePackage(const std::string& held, uint32_t packageWord) {
    unsigned major = 0, minor = 0;
    // Blank or unreadable counts as older, so a missing version cannot pass for a current one.
    if (held == "blank" || std::sscanf(held.c_str(), "%u.%u", &major, &minor) != 2) return true;
    // "3.1" becomes 3 * 256 + 1 = 769 and "3.10" becomes 778, so the minor part counts as a whole
    // number and not as a decimal fraction. The 64-bit shift keeps a large major from overflowing.
    return (uint64_t(major) << 8 | minor) < packageWord;
}

// An update that exits 0 was verified: the unit, asked again, reported the
// versions that were sent, those are the versions it holds, and none of its
// parts is left older than the package's.
Check exitZeroRestsOnReportedVersions(const UpdaterRun& u, const DeviceSide& device, const char* which) {
    // Applies only where the answer was "yes". An "up to date" run sent nothing, and
    // exitZeroOnlyWhenTrue judges it for the first run.
    if (!u.ran || !u.ended || u.exitCode != 0 || answerOf(u) != "yes") return {};
    if (!u.report.is_object() || u.report.value("verified", false) != true)
        return broken(std::string(which) + " run: exit 0 after an update that was not verified");
    const nlohmann::json& after = u.report["after"];
    const nlohmann::json& unit = device.report.is_object() ? device.report["unit"] : nlohmann::json();
    if (!after.is_object() || !unit.is_object()) return broken(std::string(which) + " run: no versions to compare");
    for (const char* part : {"software", "bootloader"}) {
        const std::string held = shownAsReported(unit.value(part, ""));
        // Compared as text, after the simulator's "blank" has been put in the form the updater
        // shows.
        if (after.value(part, "") == held) continue;
        return blindSpotOr(device, std::string(which) + " run: verified " + part + " " + after.value(part, "") +
                                       ", but the unit holds " + held);
    }
    const std::pair<const char*, uint32_t> packageParts[] = {{"software", PACKAGE_APP_VERSION},
                                                             {"bootloader", PACKAGE_BOOTLOADER_VERSION}};
    // Needed beside the comparison above: a unit that truthfully reports an old version agrees
    // with itself and would pass there. No blind spot is allowed for here.
    for (const auto& [part, word] : packageParts)
        if (olderThanThePackage(unit.value(part, ""), word))
            return broken(std::string(which) + " run: exit 0, but the unit still holds " + part + " " +
                          unit.value(part, "") + ", older than the package's");
    return held();
}

// The order of the tests matters, as the exit code is read only once the run is known to have
// ended without a crash. A failure is named after its step, "failed in Phase-2", or after the
// code, "failed in exit 5", when the report names none.
std::string outcomeOf(const ScheduleRun& run) {
    const UpdaterRun& u = run.first;
    if (!u.ran) return "no run";
    if (!u.ended) return "hang";
    if (crashed(u)) return "crash";
    if (u.exitCode == 0) return answerOf(u) == "up to date" ? "not due" : "updated";
    std::string step = firstFailedStep(u.report);
    return "failed in " + (step.empty() ? "exit " + std::to_string(u.exitCode) : step);
}

}  // namespace

const char* verdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Held: return "held";
    case Verdict::Broken: return "broken";
    case Verdict::Apart: return "apart";
    case Verdict::NotApplicable: break;
    }
    return "n/a";
}

// Reads back what verdictName wrote. "n/a" and unknown words both give NotApplicable.
Verdict verdictNamed(const std::string& name) {
    for (Verdict v : {Verdict::Held, Verdict::Broken, Verdict::Apart})
        if (name == verdictName(v)) return v;
    return Verdict::NotApplicable;
}

// Some checks look at the first run only, namely those on exit 0, the delays and the recovery
// itself; the others are made for both runs and joined.
ScheduleVerdict judgeSchedule(const ScheduleRun& run) {
    ScheduleVerdict v;
    v.outcome = outcomeOf(run);
    const bool simulatorSawOne =
        run.device.report.is_object() && run.device.report.value("/chaos/blindSpot"_json_pointer, false);
    v.checks[0] = both(withinBound(run.first, "first"), withinBound(run.recovery, "recovery"));
    v.checks[1] = both(noCrash(run.first, "first"), noCrash(run.recovery, "recovery"));
    v.checks[2] = exitZeroOnlyWhenTrue(run);
    // Has to come after checks[2], whose Apart verdict marks a blind spot that the simulator's own
    // flag may not show, such as a changed identification byte.
    v.blindSpot = simulatorSawOne || v.checks[2].verdict == Verdict::Apart;
    v.checks[3] = both(failedStepAgrees(run.first), failedStepAgrees(run.recovery));
    v.checks[4] = both(shownIsLogged(run.first, "first"), shownIsLogged(run.recovery, "recovery"));
    v.checks[5] = recovered(run);
    v.checks[6] = delaysAsDrawn(run, v.outcome);
    v.checks[7] = both(protocolKept(run.device, "first"), protocolKept(run.recoveredDevice, "recovery"));
    v.checks[8] = both(exitZeroRestsOnReportedVersions(run.first, run.device, "first"),
                       exitZeroRestsOnReportedVersions(run.recovery, run.recoveredDevice, "recovery"));
    // Placed last so that it overrides the first check. With no first run most checks do not
    // apply, and the schedule could otherwise end with nothing broken.
    if (!run.first.ran) v.checks[0] = broken("no run: " + run.device.verdict);
    return v;
}

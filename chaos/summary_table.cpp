/*
 * Folds the JSON result of each schedule into a campaign's running tally and renders that tally as
 * Markdown tables with a list of broken schedules. addResult takes one result per call and adds it
 * to the totals, to the rows of its kinds and stages, and to the check counts, so a result passed
 * twice counts twice. summaryTable only reads the tally, so it can run once the results are in,
 * whether they come from a campaign just run or from files of an earlier one. Both number the
 * checks from 1, so a reason listed under a seed matches its row in the table.
 */
#include "summary_table.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// Adds one schedule to one row. Outcomes other than the four named here land in failed, so "no
// run" counts there beside "failed in Phase-2". A null recovery means no second run, which leaves
// both recovery figures alone.
void count(KindTally& k, const std::string& outcome, bool blindSpot, const nlohmann::json& recovery,
           Verdict recoveryVerdict, double seconds) {
    ++k.schedules;
    k.longestSeconds = std::max(k.longestSeconds, seconds);
    if (outcome == "updated") ++k.updated;
    else if (outcome == "not due") ++k.notDue;
    else if (outcome == "hang") ++k.hang;
    else if (outcome == "crash") ++k.crash;
    else ++k.failed;
    if (blindSpot) ++k.blindSpot;
    if (!recovery.is_null()) {
        ++k.recoveryRuns;
        if (recoveryVerdict == Verdict::Held) ++k.recovered;
    }
}

// The attribute has the compiler check the arguments against the format. Text beyond 511
// characters is cut, so strings of unbounded length are better appended outside.
std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The cells must stay in the order of tableHead's columns.
std::string kindRow(const std::string& name, const KindTally& k) {
    std::string recovered = std::to_string(k.recovered) + "/" + std::to_string(k.recoveryRuns);
    return line("| %s | %u | %u | %u | %u | %u | %u | %u | %s | %.0f s |\n", name.c_str(), k.schedules, k.updated,
                k.notDue, k.failed, k.hang, k.crash, k.blindSpot, recovered.c_str(), k.longestSeconds);
}

// Rounds to whole seconds before choosing the form, so 3599.6 gives "1 h 0 min" and not "59 min 60
// s". From an hour up the seconds are dropped: 3725 gives "1 h 2 min".
std::string duration(double seconds) {
    int s = int(seconds + 0.5);
    if (s < 3600) return line("%d min %d s", s / 60, s % 60);
    return line("%d h %d min", s / 3600, s / 60 % 60);
}

std::string tableHead(const char* first) {
    return std::string("| ") + first +
           " | schedules | updated | not due | failed safely | hang | crash | blind spot | recovered | longest run |\n"
           "|---|---|---|---|---|---|---|---|---|---|\n";
}

// The rows of the stage table, in this order. A stage not listed, such as "" for an unknown one,
// is tallied but gets no row.
const char* const STAGE_ORDER[] = {"search", "identification", "authentication", "Phase-1", "Phase-2", "Phase-3"};

// Takes a copy because it sorts. An even count gives the upper of the middle two: 10, 20, 30, 40
// gives 30.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// True when the schedule broke a check or its result holds no checks at all.
bool addResult(CampaignTally& tally, const nlohmann::json& result) {
    ++tally.schedules;
    const std::string outcome = result.value("outcome", "no run");
    const bool blindSpot = result.value("blindSpot", false);
    const nlohmann::json recovery = result.contains("recovery") ? result["recovery"] : nlohmann::json();
    BrokenSchedule broken{result.value("seed", uint64_t(0)), {}};
    // Starts as NotApplicable throughout, so checks the result lacks count nowhere. The sixth
    // verdict, verdicts[5], later decides whether a recovery run counts as recovered.
    Verdict verdicts[CHECK_COUNT] = {};
    if (result.contains("checks")) {
        const nlohmann::json& checks = result["checks"];
        for (int i = 0; i < CHECK_COUNT && size_t(i) < checks.size(); ++i) {
            const nlohmann::json& check = checks[i];
            verdicts[i] = verdictNamed(check.value("verdict", ""));
            CheckTally& t = tally.checks[i];
            if (verdicts[i] == Verdict::Held) ++t.held;
            if (verdicts[i] == Verdict::Apart) ++t.apart;
            if (verdicts[i] == Verdict::Broken) {
                ++t.broken;
                // The reason is appended outside line(), which would cut a long one.
                broken.whys.push_back(line("check %d: ", i + 1) + check.value("why", ""));
            }
        }
    } else {
        broken.whys.push_back("no result: " + result.value("error", outcome));
    }
    const nlohmann::json& first = result.contains("first") ? result["first"] : nlohmann::json();
    const double seconds = first.is_object() ? first.value("seconds", 0.0) : 0.0;
    for (const nlohmann::json& kind : result["kinds"])
        count(tally.kinds[kind.get<std::string>()], outcome, blindSpot, recovery, verdicts[5], seconds);
    // Counts once per fault: two faults in Phase-2 add two to that row.
    if (result.contains("faults"))
        for (const nlohmann::json& fault : result["faults"])
            count(tally.stages[fault.value("stage", "")], outcome, blindSpot, recovery, verdicts[5], seconds);
    count(tally.all, outcome, blindSpot, recovery, verdicts[5], seconds);
    // 10 is the length of "failed in ", leaving the step's name as the key.
    if (outcome.rfind("failed in ", 0) == 0) ++tally.failedSteps[outcome.substr(10)];
    if (first.is_object()) {
        double bound = first.value("bound", 1.0);
        tally.firstRunSeconds.push_back(seconds);
        // Ranks by share of the bound, not by seconds: 90 s of 100 s beats 200 s of 400 s. On a
        // tie the earlier result stays.
        if (seconds / bound > tally.longestShare) {
            tally.longestShare = seconds / bound;
            tally.longestSeed = broken.seed;
            tally.longestSeconds = seconds;
            tally.longestBound = bound;
        }
    }
    if (broken.whys.empty()) return false;
    ++tally.brokenSchedules;
    tally.broken.push_back(broken);
    return true;
}

std::string replayCommand(const ChaosSettings& settings, uint64_t seed) {
    std::string command = "scripts/chaos --seed " + std::to_string(seed) + " --runs 1";
    if (settings.profile != "all") command += " --profile " + settings.profile;
    if (settings.sanitizers) command += " --sanitizers";
    return command;
}

std::string summaryTable(const CampaignTally& tally, const ChaosSettings& settings, double seconds) {
    std::string text;
    text += line("Schedules run: %u (seeds %llu to %llu, profile %s%s)", tally.schedules,
                 (unsigned long long)settings.firstSeed, (unsigned long long)(settings.firstSeed + settings.runs - 1),
                 settings.profile.c_str(), settings.sanitizers ? ", updater with ASan+UBSan" : "");
    // With tableOnly nothing ran, so there is no job count or duration to give.
    text += settings.tableOnly ? ".\n" : line(", %u at a time, %s.\n", settings.jobs, duration(seconds).c_str());
    text += "\nOutcomes by fault kind (a schedule counts once under each kind it holds):\n\n" + tableHead("kind");
    for (const auto& [name, k] : tally.kinds) text += kindRow(name, k);
    // Comes from its own tally, since a schedule with several kinds appears in several rows above
    // and their sum would be too high.
    text += kindRow("all", tally.all);
    text += "\nOutcomes by the stage the fault fell in:\n\n" + tableHead("stage");
    for (const char* stage : STAGE_ORDER)
        if (tally.stages.count(stage)) text += kindRow(stage, tally.stages.at(stage));
    if (!tally.failedSteps.empty()) {
        text += "\nFailed steps:";
        for (const auto& [step, n] : tally.failedSteps) text += line(" %s %u;", step.c_str(), n);
        // Turns the last step's semicolon into the line's end.
        text.back() = '\n';
    }
    text += "\nInvariants:\n\n| # | promise | checked | held | broken | apart (blind spot) |\n|---|---|---|---|---|---|\n";
    for (int i = 0; i < CHECK_COUNT; ++i) {
        const CheckTally& t = tally.checks[i];
        // Checked leaves out the schedules where the check did not apply.
        text += line("| %d | %s | %u | %u | %u | %u |\n", i + 1, CHECK_NAMES[i], t.held + t.broken + t.apart,
                     t.held, t.broken, t.apart);
    }
    if (!tally.firstRunSeconds.empty())
        text += line("\nFirst runs took %.0f s at the median; the longest against its bound was seed %llu, %.0f s of %.0f s.\n",
                     median(tally.firstRunSeconds), (unsigned long long)tally.longestSeed, tally.longestSeconds,
                     tally.longestBound);
    if (tally.broken.empty()) {
        text += "\nNo check broken.\n";
        return text;
    }
    text += line("\n%u schedule(s) broke a check:\n", tally.brokenSchedules);
    // The tally is const and holds its schedules in the order they were added, so a copy is sorted
    // by seed.
    std::vector<BrokenSchedule> broken = tally.broken;
    std::sort(broken.begin(), broken.end(), [](const BrokenSchedule& a, const BrokenSchedule& b) { return a.seed < b.seed; });
    for (const BrokenSchedule& b : broken) {
        text += line("\nseed %llu (files in %s/seed-%llu):\n", (unsigned long long)b.seed, settings.directory.c_str(),
                     (unsigned long long)b.seed);
        for (const std::string& why : b.whys) text += "  " + why + "\n";
        text += "  replay: " + replayCommand(settings, b.seed) + "\n";
    }
    return text;
}

/*
 * Spreads a range of seeds over child processes, at most settings.jobs at a time, and tallies what
 * they found. Each child is this program started again for one seed: it draws the schedule, runs
 * and judges it, and leaves a result.json in the seed's folder. That file is the way back to the
 * parent, which waits for a child to end, reads its file, adds it to the tally and clears the run
 * folders. With tableOnly the files are read again and nothing is started.
 */
#include "campaign.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "child_processes.h"
#include "checks.h"
#include "schedule.h"
#include "schedule_run.h"
#include "summary_table.h"

namespace {

// Progress on standard error every this many schedules.
constexpr unsigned PROGRESS_EVERY = 10;

nlohmann::json runJson(const UpdaterRun& run) {
    // A run that did not take place becomes JSON null, so it cannot be mistaken for one that ended
    // with exit code 0.
    if (!run.ran) return nullptr;
    return {{"ended", run.ended}, {"exitCode", run.exitCode}, {"seconds", run.seconds}, {"bound", run.boundSeconds}};
}

nlohmann::json resultJson(const ScheduleRun& run, const ScheduleVerdict& verdict) {
    nlohmann::json faults = nlohmann::json::array();
    for (const Fault& f : run.schedule.faults) faults.push_back({{"kind", f.kind}, {"stage", f.stage}, {"text", f.text}});
    nlohmann::json checks = nlohmann::json::array();
    for (const Check& c : verdict.checks) checks.push_back({{"verdict", verdictName(c.verdict)}, {"why", c.why}});
    return {{"seed", run.schedule.seed},
            {"profile", run.schedule.profile},
            {"variant", run.schedule.variant},
            {"kinds", faultKinds(run.schedule)},
            {"faults", faults},
            {"plan", run.schedule.plan},
            {"outcome", verdict.outcome},
            {"blindSpot", verdict.blindSpot},
            {"verdict", run.device.verdict},
            {"first", runJson(run.first)},
            {"recovery", runJson(run.recovery)},
            {"checks", checks}};
}

std::string resultPath(const ChaosSettings& settings, uint64_t seed) {
    return scheduleDirectory(settings, seed) + "/result.json";
}

// Where no JSON object can be read, as for a seed that was never run, a made-up "no run" entry
// keeps the seed in the tally.
nlohmann::json readResult(const ChaosSettings& settings, uint64_t seed) {
    nlohmann::json result = readJson(resultPath(settings, seed));
    if (!result.is_object()) return {{"seed", seed}, {"outcome", "no run"}, {"kinds", nlohmann::json::array()}};
    return result;
}

// The schedule's files stay only where something was broken (or when asked).
void tidy(const ChaosSettings& settings, uint64_t seed, bool broken) {
    if (settings.keep || broken) return;
    std::error_code ignored;
    std::filesystem::path dir = scheduleDirectory(settings, seed);
    // Only the two run folders go. result.json beside them stays, since a later tableOnly pass
    // reads it.
    for (const char* run : {"first", "recovery"}) std::filesystem::remove_all(dir / run, ignored);
}

// The first entry serves as the program path for execv, which does not search PATH, and as the
// child's argv[0]. The keep setting is not passed on, because tidying is the parent's work.
std::vector<std::string> childArguments(const ChaosSettings& settings, const std::string& self, uint64_t seed) {
    return {self, "--schedule", std::to_string(seed), "--dir", settings.directory, "--updater", settings.updater,
            "--sim", settings.sim, "--profile", settings.profile, settings.eventsSupported ? "--events" : "--no-events"};
}

pid_t startChild(const std::vector<std::string>& arguments) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null. The pointers borrow from the strings in arguments, which must
    // stay unchanged until the call.
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the flushing of stdio buffers copied from the
    // parent, whose pending output would otherwise appear twice.
    _exit(127);
}

}  // namespace

std::string scheduleDirectory(const ChaosSettings& settings, uint64_t seed) {
    return settings.directory + "/seed-" + std::to_string(seed);
}

// Returns 0 whatever the verdict is, and also when no schedule could be drawn: the outcome travels
// in result.json.
int runOneSchedule(const ChaosSettings& settings, uint64_t seed) {
    endChildrenWithThisProcess();
    Schedule schedule;
    std::string error;
    const std::string dir = scheduleDirectory(settings, seed);
    std::filesystem::create_directories(dir);
    nlohmann::json result;
    if (!drawSchedule(settings.sim, seed, settings.profile, schedule, error)) {
        result = {{"seed", seed}, {"outcome", "no run"}, {"kinds", nlohmann::json::array()}, {"error", error}};
    } else {
        ScheduleRun run = runSchedule(settings, schedule, dir);
        result = resultJson(run, judgeSchedule(run));
    }
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process ends and the parent reads it.
    std::ofstream(resultPath(settings, seed)) << result.dump(1) << "\n";
    return 0;
}

int runCampaign(const ChaosSettings& settings, const std::string& self) {
    endChildrenWithThisProcess();
    std::filesystem::create_directories(settings.directory);
    const double start = nowSeconds();
    CampaignTally tally;
    std::map<pid_t, uint64_t> running;
    uint64_t next = settings.firstSeed;
    // One past the last seed: firstSeed 1 with 100 runs covers 1 to 100.
    const uint64_t end = settings.firstSeed + settings.runs;
    unsigned done = 0;
    if (settings.tableOnly) {
        for (; next < end; ++next) addResult(tally, readResult(settings, next));
        std::fputs(summaryTable(tally, settings, 0).c_str(), stdout);
        return tally.brokenSchedules == 0 ? 0 : 1;
    }
    // Goes on after the last seed has been started, until the children still running are reaped.
    while (next < end || !running.empty()) {
        while (next < end && running.size() < settings.jobs) {
            pid_t pid = startChild(childArguments(settings, self, next));
            trackChild(pid);
            running[pid] = next;
            ++next;
        }
        // Blocks until some child ends, which frees a slot for the next seed. The status is not
        // looked at, as the result file decides.
        int status = 0;
        pid_t pid = wait(&status);
        if (pid < 0) break;
        auto it = running.find(pid);
        if (it == running.end()) continue;
        untrackChild(pid);
        nlohmann::json result = readResult(settings, it->second);
        bool broken = addResult(tally, result);
        tidy(settings, it->second, broken);
        running.erase(it);
        if (++done % PROGRESS_EVERY == 0 || done == settings.runs)
            std::fprintf(stderr, "zr48-chaos: %u of %u schedules, %u broken, %.0f s\n", done, settings.runs,
                         tally.brokenSchedules, nowSeconds() - start);
    }
    std::string table = summaryTable(tally, settings, nowSeconds() - start);
    std::fputs(table.c_str(), stdout);
    std::ofstream(settings.directory + "/summary.txt") << table;
    return tally.brokenSchedules == 0 ? 0 : 1;
}

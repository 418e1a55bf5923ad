#include "schedule_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "child_processes.h"
#include "harness/process.h"
#include "time_bounds.h"

namespace {

// A machine busy with a build can take seconds to start a process and let
// it print; a simulator that says nothing in this time did not start.
constexpr int SIM_START_MS = 30000;
// After the updater has gone: the simulator's time to see the port closed
// before it is told to end (a unit in its cradle would wait on, and one
// whose terminal is held cannot see it), and then to write its report.
constexpr int SIM_SETTLE_MS = 1500;
// The unit of the run after a cut stays in its cradle, to be asked again
// after its update (--verify): past the bootloader wait, with room.
const char* const RECOVERY_IDLE_MS = "600000";
constexpr int SIM_END_MS = 5000;
// A sanitizer finding must not look like one of the updater's exit codes.
const char* const SANITIZER_OPTIONS = "exitcode=86:abort_on_error=0";
const char* const UNDEFINED_OPTIONS = "print_stacktrace=1:halt_on_error=1";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct SimProcess {
    ChildProcess child;
    std::string port;
    std::string reportPath;
    int heldPort = -1;
};

// The far end of the simulator's terminal, held open when the schedule
// pulls the cable: the terminal then keeps its number, so the updater still
// searching for it cannot find another schedule's simulator that the system
// gave the same number. Only then: while it is held the simulator cannot see
// the updater close the port, as it must when the search tries again.
int holdPort(const std::string& port) { return open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

bool pullsTheCable(const Schedule& schedule) {
    for (const Fault& f : schedule.faults)
        if (f.kind == "cut") return true;
    return false;
}

bool startSim(const ChaosSettings& settings, const std::vector<std::string>& arguments, const std::string& directory,
              bool holdTerminal, SimProcess& sim) {
    sim.reportPath = directory + "/sim-report.json";
    ProcessOptions options;
    options.arguments = arguments;
    options.arguments.insert(options.arguments.end(), {"--report", sim.reportPath, "--transcript",
                                                       directory + "/sim-transcript.txt", "--port-file",
                                                       directory + "/sim-port"});
    sim.child = startProcess(settings.sim, options);
    trackChild(sim.child.pid);
    closeInput(sim.child);
    if (!waitForOutput(sim.child, "\n", SIM_START_MS)) return false;
    sim.port = sim.child.output.substr(0, sim.child.output.find('\n'));
    if (sim.port.rfind("/dev/", 0) != 0) return false;
    if (!holdTerminal) return true;
    sim.heldPort = holdPort(sim.port);
    return sim.heldPort >= 0;
}

DeviceSide finishSim(SimProcess& sim) {
    if (!waitForExit(sim.child, SIM_SETTLE_MS)) {
        kill(sim.child.pid, SIGTERM);
        waitForExit(sim.child, SIM_END_MS);
    }
    killProcess(sim.child);
    untrackChild(sim.child.pid);
    if (sim.heldPort >= 0) close(sim.heldPort);
    DeviceSide device;
    device.report = readJson(sim.reportPath);
    const std::string marker = "zr48-sim: verdict: ";
    size_t at = sim.child.output.find(marker);
    if (at != std::string::npos) device.verdict = sim.child.output.substr(at, sim.child.output.find('\n', at) - at);
    return device;
}

void readEvents(const std::string& path, UpdaterRun& run) {
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) {
            run.eventsError = line;
            continue;
        }
        run.events.push_back(event);
    }
}

UpdaterRun runUpdater(const ChaosSettings& settings, const std::string& port, const std::string& directory,
                      double boundSeconds) {
    UpdaterRun run;
    run.ran = true;
    run.boundSeconds = boundSeconds;
    ProcessOptions options;
    options.arguments = {"--batch", "--yes", "--verify", "--port", port, "--report", directory + "/report.json",
                         "--log", directory + "/log.txt"};
    run.eventsAsked = settings.eventsSupported;
    if (run.eventsAsked) options.arguments.insert(options.arguments.end(), {"--events", directory + "/events.jsonl"});
    options.workingDirectory = directory;
    options.stderrPath = directory + "/stderr.txt";
    options.environment["ASAN_OPTIONS"] = SANITIZER_OPTIONS;
    options.environment["UBSAN_OPTIONS"] = UNDEFINED_OPTIONS;
    options.unsetEnvironment = {"ZR48_PORTS"};
    const double start = nowSeconds();
    ChildProcess child = startProcess(settings.updater, options);
    trackChild(child.pid);
    closeInput(child);
    run.ended = waitForExit(child, int(boundSeconds * 1000));
    run.seconds = nowSeconds() - start;
    killProcess(child);
    untrackChild(child.pid);
    run.exitCode = run.ended ? child.exitCode : -1;
    run.console = child.output;
    run.log = readFile(directory + "/log.txt");
    run.errors = readFile(directory + "/stderr.txt");
    run.report = readJson(directory + "/report.json");
    if (run.eventsAsked) readEvents(directory + "/events.jsonl", run);
    std::ofstream(directory + "/console.txt", std::ios::binary) << run.console;
    return run;
}

// What the unit holds in an image at the end: original, identical, different or incomplete.
std::string heldImage(const DeviceSide& device, const char* image) {
    const nlohmann::json::json_pointer at("/unit/images/" + std::string(image));
    return device.report.is_object() && device.report.contains(at) ? device.report[at].get<std::string>() : "";
}

}  // namespace

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

nlohmann::json readJson(const std::string& path) {
    const std::string text = readFile(path);
    if (text.empty()) return nullptr;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json("unparsable: " + text.substr(0, 200)) : value;
}

bool deviceUpdated(const DeviceSide& device) {
    const nlohmann::json& r = device.report;
    if (!r.is_object()) return false;
    // Due as the unit stood when the first session began.
    bool software = r.value("/plan/software"_json_pointer, true);
    bool bootloader = r.value("/plan/bootloader"_json_pointer, true);
    auto settled = [&](const char* image, bool due) {
        std::string held = heldImage(device, image);
        return due ? held == "identical" : held == "original" || held == "identical";
    };
    return settled("spi", software) && settled("app", software) && settled("boot", bootloader);
}

bool unitComplete(const DeviceSide& device) {
    for (const char* image : {"spi", "app", "boot"})
        if (heldImage(device, image) != "identical") return false;
    return true;
}

// A unit cut after its bootloader's erase too: an erased bootloader is due.
bool recoveryDue(const DeviceSide& device) { return !deviceUpdated(device); }

ScheduleRun runSchedule(const ChaosSettings& settings, const Schedule& schedule, const std::string& directory) {
    ScheduleRun result;
    result.schedule = schedule;
    const std::string first = directory + "/first";
    mkdir(directory.c_str(), 0755);
    mkdir(first.c_str(), 0755);
    SimProcess sim;
    std::vector<std::string> simArguments = schedule.simArguments;
    simArguments.insert(simArguments.end(), {"--state-out", first + "/unit.json"});
    if (!startSim(settings, simArguments, first, pullsTheCable(schedule), sim)) {
        killProcess(sim.child);
        untrackChild(sim.child.pid);
        result.device.verdict = "the simulator did not start: " + sim.child.output;
        return result;
    }
    result.first = runUpdater(settings, sim.port, first, scheduleBoundSeconds(schedule));
    result.device = finishSim(sim);
    if (!recoveryDue(result.device)) return result;

    const std::string again = directory + "/recovery";
    mkdir(again.c_str(), 0755);
    SimProcess unit;
    if (!startSim(settings, {"--state-in", first + "/unit.json", "--stay", "--idle-ms", RECOVERY_IDLE_MS}, again, false,
                  unit)) {
        killProcess(unit.child);
        untrackChild(unit.child.pid);
        result.recoveredDevice.verdict = "the simulator did not start: " + unit.child.output;
        return result;
    }
    result.recovery = runUpdater(settings, unit.port, again, soundUpdateBoundSeconds());
    result.recoveredDevice = finishSim(unit);
    return result;
}

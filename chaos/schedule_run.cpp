#include "schedule_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "harness/process.h"
#include "time_bounds.h"

namespace {

constexpr int SIM_START_MS = 5000;
// After the updater has gone, the simulator ends by itself (the port closed)
// within its linger; it is told to end after this.
constexpr int SIM_END_MS = 5000;
// A sanitizer finding must not look like one of the updater's exit codes.
const char* const SANITIZER_OPTIONS = "exitcode=86:abort_on_error=0";
const char* const UNDEFINED_OPTIONS = "print_stacktrace=1:halt_on_error=1";

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

nlohmann::json readJson(const std::string& path) {
    std::string text = readFile(path);
    if (text.empty()) return nullptr;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json("unparsable: " + text.substr(0, 200)) : value;
}

struct SimProcess {
    ChildProcess child;
    std::string port;
    std::string reportPath;
};

bool startSim(const ChaosSettings& settings, const std::vector<std::string>& arguments, const std::string& directory,
              SimProcess& sim) {
    sim.reportPath = directory + "/sim-report.json";
    ProcessOptions options;
    options.arguments = arguments;
    options.arguments.insert(options.arguments.end(), {"--report", sim.reportPath, "--transcript",
                                                       directory + "/sim-transcript.txt", "--port-file",
                                                       directory + "/sim-port"});
    sim.child = startProcess(settings.sim, options);
    closeInput(sim.child);
    if (!waitForOutput(sim.child, "\n", SIM_START_MS)) return false;
    sim.port = sim.child.output.substr(0, sim.child.output.find('\n'));
    return sim.port.rfind("/dev/", 0) == 0;
}

DeviceSide finishSim(SimProcess& sim) {
    if (!waitForExit(sim.child, SIM_END_MS)) {
        kill(sim.child.pid, SIGTERM);
        waitForExit(sim.child, SIM_END_MS);
    }
    killProcess(sim.child);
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
    options.arguments = {"--batch", "--yes", "--port", port, "--report", directory + "/report.json",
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
    closeInput(child);
    run.ended = waitForExit(child, int(boundSeconds * 1000));
    run.seconds = nowSeconds() - start;
    killProcess(child);
    run.exitCode = run.ended ? child.exitCode : -1;
    run.console = child.output;
    run.log = readFile(directory + "/log.txt");
    run.errors = readFile(directory + "/stderr.txt");
    run.report = readJson(directory + "/report.json");
    if (run.eventsAsked) readEvents(directory + "/events.jsonl", run);
    std::ofstream(directory + "/console.txt", std::ios::binary) << run.console;
    return run;
}

std::string imageOf(const DeviceSide& device, const char* image) {
    if (!device.report.is_object() || !device.report.contains(image)) return "";
    return device.report[image].is_string() ? device.report[image].get<std::string>() : "";
}

bool softwareTouched(const DeviceSide& device) {
    return imageOf(device, "spi") != "absent" || imageOf(device, "app") != "absent";
}

// The simulator's options for the unit as the first run left it. Until the
// simulator carries a unit's state, the identification of a unit whose
// software transfer began is played as blank software.
std::vector<std::string> unitAsLeft(const Schedule& schedule, const DeviceSide& device) {
    std::vector<std::string> arguments = {"--bootloader", schedule.variant == 1 ? "1.2" : "1.3"};
    if (softwareTouched(device)) arguments.insert(arguments.end(), {"--software", "blank"});
    return arguments;
}

}  // namespace

bool deviceUpdated(const DeviceSide& device) {
    const nlohmann::json& r = device.report;
    if (!r.is_object()) return false;
    bool software = r.value("/plan/software"_json_pointer, true);
    bool bootloader = r.value("/plan/bootloader"_json_pointer, true);
    auto settled = [&](const char* image, bool due) {
        std::string state = imageOf(device, image);
        return due ? state == "identical" : state == "absent";
    };
    return settled("spi", software) && settled("app", software) && settled("boot", bootloader);
}

bool recoveryDue(const DeviceSide& device) { return !deviceUpdated(device) && imageOf(device, "boot") == "absent"; }

ScheduleRun runSchedule(const ChaosSettings& settings, const Schedule& schedule, const std::string& directory) {
    ScheduleRun result;
    result.schedule = schedule;
    const std::string first = directory + "/first";
    mkdir(directory.c_str(), 0755);
    mkdir(first.c_str(), 0755);
    SimProcess sim;
    if (!startSim(settings, schedule.simArguments, first, sim)) {
        killProcess(sim.child);
        result.device.verdict = "the simulator did not start: " + sim.child.output;
        return result;
    }
    result.first = runUpdater(settings, sim.port, first, scheduleBoundSeconds(schedule));
    result.device = finishSim(sim);
    if (!recoveryDue(result.device)) return result;

    const std::string again = directory + "/recovery";
    mkdir(again.c_str(), 0755);
    SimProcess unit;
    if (!startSim(settings, unitAsLeft(schedule, result.device), again, unit)) {
        killProcess(unit.child);
        result.recoveredDevice.verdict = "the simulator did not start: " + unit.child.output;
        return result;
    }
    result.recovery = runUpdater(settings, unit.port, again, soundUpdateBoundSeconds());
    result.recoveredDevice = finishSim(unit);
    return result;
}

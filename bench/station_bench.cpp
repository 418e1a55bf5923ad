#include "station_bench.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "bench_run.h"
#include "page_clients.h"

namespace {

constexpr int PORT_FILE_WAIT_MS = 5000;
constexpr int STEP_MS = 50;
// Any free port: the station says which one it took.
constexpr const char* WEB_ADDRESS = "127.0.0.1:0";

// The units' serial numbers: the station tells its units apart by them.
constexpr uint32_t FIRST_SERIAL = 0x48B00001;
// Host silence after which a unit leaves its cradle: longer than any run.
constexpr const char* UNIT_IDLE_MS = "900000";

// A unit for a whole update in variant 2, as the v2 cases have it. It stays
// in its cradle after the update, to answer the station's verification.
pid_t startUnit(const StationRequest& request, int index, std::string& port) {
    const std::string folder = request.directory + "/unit" + std::to_string(index + 1);
    mkdir(folder.c_str(), 0755);
    std::vector<std::string> options = {"--stay", "--serial", std::to_string(FIRST_SERIAL + uint32_t(index)),
                                        "--idle-ms", UNIT_IDLE_MS, "--software", "3.1", "--bootloader", "1.3",
                                        "--port-file", folder + "/port", "--report", folder + "/report.json"};
    if (request.baud) options.insert(options.end(), {"--baud", std::to_string(request.baud)});
    pid_t pid = spawn(request.sim, options, folder, folder + "/sim.out", -1, nullptr, request.simNice);
    for (int waited = 0; port.empty() && waited < PORT_FILE_WAIT_MS; waited += STEP_MS) {
        pauseMs(STEP_MS);
        port = firstLine(folder + "/port");
    }
    return pid;
}

// Once the station has ended: its own processor time, read while it is not
// yet reaped, then its exit code.
bool stationEnded(pid_t station, StationResult& result) {
    siginfo_t info{};
    if (waitid(P_PID, id_t(station), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != station) return false;
    result.stationSeconds = processorSeconds(station);
    int status = 0;
    waitpid(station, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// The port of the station's page, once it has said it on its standard error.
int pagePort(const std::string& stationOutput) {
    for (int waited = 0; waited < PORT_FILE_WAIT_MS; waited += STEP_MS) {
        if (const int port = pagePortIn(readWholeFile(stationOutput))) return port;
        pauseMs(STEP_MS);
    }
    return 0;
}

bool imagesIdentical(const std::string& report) {
    for (const char* field : {"\"spi\": \"identical\"", "\"app\": \"identical\"", "\"boot\": \"identical\""})
        if (report.find(field) == std::string::npos) return false;
    return true;
}

}  // namespace

StationResult runStation(const StationRequest& request) {
    StationResult result;
    mkdir(request.directory.c_str(), 0755);
    std::vector<pid_t> units;
    std::vector<std::string> arguments = {"--station", "--max-units", std::to_string(request.units)};
    for (int i = 0; i < request.units; ++i) {
        std::string port;
        units.push_back(startUnit(request, i, port));
        if (port.empty()) result.failure = "zr48-sim gave no port";
        arguments.insert(arguments.end(), {"--port", port});
    }
    if (request.pageClients) arguments.insert(arguments.end(), {"--web", WEB_ADDRESS});
    const std::string stationOutput = request.directory + "/station.out";
    const double start = nowSeconds();
    pid_t station = result.failure.empty()
                        ? spawn(request.updater, arguments, request.directory, stationOutput, -1, nullptr)
                        : -1;
    PageClients pages;
    if (station > 0 && request.pageClients) {
        const int port = pagePort(stationOutput);
        if (!port) pages.failure = "the station gave no web address";
        else openPageClients(pages, port, request.pageClients);
    }
    while (station > 0 && !stationEnded(station, result)) {
        if (nowSeconds() - start > request.limitMs / 1000.0) {
            kill(station, SIGKILL);
            waitpid(station, nullptr, 0);
            result.failure = "the station did not end in time";
            break;
        }
        pauseMs(STEP_MS);
    }
    result.wallSeconds = nowSeconds() - start;
    if (request.pageClients) {
        result.pageEnds = closePageClients(pages);
        if (result.failure.empty() && !pages.failure.empty()) result.failure = pages.failure;
        if (result.failure.empty() && result.pageEnds < request.units)
            result.failure = "a page client saw " + std::to_string(result.pageEnds) + " of " +
                             std::to_string(request.units) + " units end";
    }
    for (pid_t unit : units) {
        kill(unit, SIGTERM);
        waitpid(unit, nullptr, 0);
    }
    if (result.failure.empty() && result.exitCode != 0)
        result.failure = "station exit " + std::to_string(result.exitCode) + " (see " + request.directory + ")";
    for (int i = 0; i < request.units && result.failure.empty(); ++i) {
        const std::string report = request.directory + "/unit" + std::to_string(i + 1) + "/report.json";
        if (!imagesIdentical(readWholeFile(report))) result.failure = "unit " + std::to_string(i + 1) + " not identical";
    }
    return result;
}

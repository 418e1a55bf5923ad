/*
 * Makes a large ledger and times what reads it: the updater's CSV export, its history of one unit,
 * and a station serving its web page from it. The first two run to their end one after the other
 * and are measured by wait4. The station runs beside a simulated unit, and its page is asked again
 * and again while another thread downloads the CSV. The ledger is deleted last, once the station
 * has ended.
 */
#include "ledger_bench.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_run.h"
#include "harness/http_client.h"
#include "harness/ledger_maker.h"

namespace {

constexpr int STEP_MS = 5;
constexpr int START_LIMIT_MS = 120000;
constexpr int DOWNLOAD_LIMIT_MS = 600000;
// /api/station is asked at this pace while the CSV streams.
constexpr int ASK_PACE_MS = 50;
constexpr int UNIT_PAGE_ASKS = 20;

// Runs the program to its end, its output dropped: wall time and peak memory.
bool timedRun(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
              const std::string& outputPath, double& seconds, long& peakKiB) {
    // Waits without a limit. The time and the peak are filled in even when the program ends with
    // an error; when it cannot be started or waited for, both stay as they were.
    const double start = nowSeconds();
    const pid_t pid = spawn(program, arguments, directory, outputPath, -1, nullptr);
    int status = 0;
    rusage usage{};
    if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid) return false;
    seconds = nowSeconds() - start;
    peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool hasChild(pid_t pid) {
    // The kernel lists here the pids of the children that the main thread started, separated by
    // blanks; one word read means there is at least one.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::string first;
    return bool(children >> first);
}

double askMs(int port, const std::string& target, int& status) {
    const double start = nowSeconds();
    status = httpGet(port, target, "", 30000).status;
    return (nowSeconds() - start) * 1000;
}

// /records.csv read as fast as it comes and dropped, to the connection's
// close; its bytes, 0 when it was not answered 200.
uint64_t downloadCsv(int port) {
    const int fd = connectToPort(port);
    if (fd < 0) return 0;
    // With "Connection: close" the end of the reply is the end of the stream, so the loop below
    // needs no length.
    const std::string request = "GET /records.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection already closed by the station into an error here instead of
    // a SIGPIPE that would end the benchmark.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return 0;
    uint64_t bytes = 0;
    std::string first;
    std::vector<char> piece(1 << 16);
    for (ssize_t got; (got = read(fd, piece.data(), piece.size())) > 0;) {
        // The first piece is kept for its status line, whose first 12 characters are compared at
        // the end. The bytes counted include the reply's headers.
        if (first.empty()) first.assign(piece.data(), size_t(got));
        bytes += uint64_t(got);
    }
    close(fd);
    return first.compare(0, 12, "HTTP/1.1 200") == 0 ? bytes : 0;
}

void measureStation(const LedgerBenchRequest& request, const std::string& ledger, LedgerBenchResult& result) {
    const std::string folder = request.directory + "/unit";
    mkdir(folder.c_str(), 0755);
    // A unit with nothing due, left in its cradle: the station's first worker meets it.
    const pid_t unit = spawn(request.sim,
                             {"--stay", "--serial", "0x48C00001", "--software", "3.3", "--bootloader", "1.5",
                              "--idle-ms", "900000", "--port-file", folder + "/port"},
                             folder, folder + "/sim.out", -1, nullptr);
    std::string port;
    for (int waited = 0; port.empty() && waited < 5000; waited += STEP_MS) {
        pauseMs(STEP_MS);
        port = firstLine(folder + "/port");
    }
    const std::string output = request.directory + "/station.out";
    // Both waits below run from this moment, so they share one limit: time spent until the first
    // worker is lost to the page.
    const double start = nowSeconds();
    const pid_t station = spawn(request.updater, {"--station", "--records", ledger, "--web", "127.0.0.1:0", "--port", port},
                                request.directory, output, -1, nullptr);
    while (!hasChild(station) && nowSeconds() - start < START_LIMIT_MS / 1000.0) pauseMs(1);
    result.firstWorkerSeconds = nowSeconds() - start;
    // The station is started with port 0 and the port of its page is read from its output; 0 here
    // means that it has not shown one yet.
    int page = 0;
    while (!(page = pagePortIn(readWholeFile(output))) && nowSeconds() - start < START_LIMIT_MS / 1000.0)
        pauseMs(STEP_MS);
    if (!page) result.failure = "the station gave no page";
    if (page) {
        std::atomic<bool> done{false};
        const double csvStart = nowSeconds();
        // The thread writes the two CSV figures and sets done last; this side reads them only
        // after the join. Meanwhile the loop below measures how quickly the station still answers
        // while it streams.
        std::thread csv([&] {
            result.pageCsvBytes = downloadCsv(page);
            result.pageCsvSeconds = nowSeconds() - csvStart;
            done = true;
        });
        while (!done && nowSeconds() - csvStart < DOWNLOAD_LIMIT_MS / 1000.0) {
            int status = 0;
            result.stationMs.push_back(askMs(page, "/api/station", status));
            if (status != 200) result.failure = "/api/station answered " + std::to_string(status);
            pauseMs(ASK_PACE_MS);
        }
        // Reached at the time limit too; the join then still waits for the download to finish, as
        // the thread uses variables of this block.
        csv.join();
        if (!result.pageCsvBytes) result.failure = "/records.csv broke off";
        // The attempt in the middle of the ledger, number 500 of 1000, so that the record lies at
        // neither end of the file.
        const std::string unitPage = "/api/records?limit=100000&serial=" + madeSerial(request.attempts / 2, request.attempts);
        for (int i = 0; i < UNIT_PAGE_ASKS; ++i) {
            int status = 0;
            result.unitPageMs.push_back(askMs(page, unitPage, status));
            if (status != 200) result.failure = "a unit's page answered " + std::to_string(status);
        }
    }
    // Read before the signal, since the figure is gone from /proc once the process has ended.
    result.stationPeakKiB = highWaterKiB(station);
    // The station is ended and reaped before its unit, so the unit does not vanish while a worker
    // may be talking to it.
    kill(station, SIGINT);
    waitpid(station, nullptr, 0);
    kill(unit, SIGTERM);
    waitpid(unit, nullptr, 0);
}

}  // namespace

LedgerBenchResult runLedgerBench(const LedgerBenchRequest& request) {
    LedgerBenchResult result;
    mkdir(request.directory.c_str(), 0755);
    const std::string ledger = request.directory + "/ledger.jsonl";
    const double makeStart = nowSeconds();
    if (!makeLedger(ledger, request.attempts)) {
        result.failure = "cannot write " + ledger;
        return result;
    }
    result.makeSeconds = nowSeconds() - makeStart;
    struct stat file {};
    stat(ledger.c_str(), &file);
    result.ledgerBytes = uint64_t(file.st_size);
    const std::string csv = request.directory + "/export.csv";
    if (!timedRun(request.updater, {"--export-csv", "--records", ledger}, request.directory, csv, result.exportSeconds,
                  result.exportPeakKiB))
        result.failure = "--export-csv failed";
    stat(csv.c_str(), &file);
    result.csvBytes = uint64_t(file.st_size);
    // Only its size is wanted, and the disk space is free again before the station is measured.
    std::remove(csv.c_str());
    // Asks for the same unit as the station's page does later, so the two times can be set side by
    // side.
    if (!timedRun(request.updater, {"--history", madeSerial(request.attempts / 2, request.attempts), "--records", ledger},
                  request.directory, request.directory + "/history.txt", result.historySeconds, result.historyPeakKiB))
        result.failure = "--history failed";
    // Runs even after a failed export or history; a failure in here replaces the earlier text.
    measureStation(request, ledger, result);
    std::remove(ledger.c_str());
    return result;
}

/*
 * Runs the simulator and the updater as child processes, one pair a run, and measures the updater
 * from outside through /proc and wait4. The simulator starts first and writes its port into a
 * file; that port goes to the updater in an environment variable, and its answers go into a pipe
 * on its standard input. A loop then samples memory and looks for an exit, a halt or the time
 * limit, after which both children are reaped. The small helpers for clocks, files and /proc also
 * serve the other benchmarks.
 */
#include "bench_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr int PORT_FILE_WAIT_MS = 5000;
// Given separately to each reap, so endProcess may take twice this: once after its signal and once
// after SIGKILL.
constexpr int SIM_END_WAIT_MS = 5000;
// Waits are counted in these steps, not by the clock: 5000 ms are 250 pauses of 20 ms, and the
// time the looks themselves take comes on top.
constexpr int POLL_STEP_MS = 20;




// Waits until the process has ended or timeoutMs have passed, without
// polling: a pidfd becomes readable at the exit.
void waitForEnd(int pidfd, int timeoutMs) {
    // Without a pidfd nothing can wake us at the exit, so the caller's loop turns into a poll each
    // millisecond instead of spinning.
    if (pidfd < 0) {
        pauseMs(1);
        return;
    }
    pollfd p = {pidfd, POLLIN, 0};
    poll(&p, 1, timeoutMs);
}

// Peak resident memory of the running program since its exec, KiB; 0 while
// the child is still the forked copy of this process (same name), whose
// figure is ours. The ru_maxrss of wait4 is no use here for the same reason.
long peakMemoryKiB(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // The exec replaces the name in comm, which is what tells the copy from the program. The
    // updater's name must therefore differ from this benchmark's, or its peak would stay 0.
    if (firstLine(dir + "/comm") == firstLine("/proc/self/comm")) return 0;
    return highWaterKiB(pid);
}

// True once the child is reaped, with status and usage filled in; false when it still runs after
// timeoutMs or wait4 fails, as for a pid that is no child of ours. The first look comes before any
// pause, so a child that has already ended costs no wait.
bool reap(pid_t pid, int timeoutMs, int& status, rusage& usage) {
    for (int waited = 0;; waited += POLL_STEP_MS) {
        pid_t r = wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (waited >= timeoutMs) return false;
        pauseMs(POLL_STEP_MS);
    }
}

// Sends the signal, and SIGKILL if the child outlives the wait. The second reap collects the
// killed child, so that it does not stay a zombie and usage still gets its figures.
void endProcess(pid_t pid, int signal, int& status, rusage& usage) {
    kill(pid, signal);
    if (!reap(pid, SIM_END_WAIT_MS, status, usage)) {
        kill(pid, SIGKILL);
        reap(pid, SIM_END_WAIT_MS, status, usage);
    }
}

}  // namespace

long highWaterKiB(pid_t pid) {
    // The line looks like "VmHWM:   5120 kB": atol skips the blanks after the six characters of
    // the label and stops before the unit, giving 5120. A process that has ended but is not reaped
    // has no such line and gives 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
            const std::string& outputPath, int inputFd, const char* portsVariable, int nice) {
    pid_t pid = fork();
    // Both the parent and a failed fork (-1) leave here. Later errors happen in the child and show
    // only as its exit code: 126 for the set-up, 127 when the program could not be executed.
    if (pid != 0) return pid;
    if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
    // The change of directory comes before the open and the exec, so a relative output path or
    // program is looked up inside directory.
    if (chdir(directory.c_str()) != 0) _exit(126);
    int in = inputFd >= 0 ? inputFd : open("/dev/null", O_RDONLY);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (portsVariable) setenv("ZR48_PORTS", portsVariable, 1);
    // execv wants a list of pointers ended by a null one. They point into the caller's strings, of
    // which the forked child has its own copy until the exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit, not exit: the child must not flush output buffers copied from the parent or run its
    // exit handlers.
    _exit(127);
}

double processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold blanks or ')', so
    // the fields are counted from the last ')'. Two characters further on, field 3 begins.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 precede utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    fields >> utime >> stime;
    // Both are in clock ticks: 150 + 50 ticks at 100 a second are 2 seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void pauseMs(int ms) {
    // nanosleep takes less than a full second in its nanoseconds, hence the split: 1500 ms become
    // 1 s and 500000000 ns.
    timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RunResult runUpdate(const RunRequest& request) {
    RunResult result;
    const std::string& dir = request.directory;
    mkdir(dir.c_str(), 0755);
    const std::string portFile = dir + "/port";
    // A port file left by an earlier run would be read below as this simulator's port.
    std::remove(portFile.c_str());
    result.transcriptPath = dir + "/transcript.txt";
    result.reportPath = dir + "/report.json";

    std::vector<std::string> simArguments = request.simOptions;
    for (const std::string& a : {std::string("--port-file"), portFile, std::string("--transcript"),
                                 result.transcriptPath, std::string("--report"), result.reportPath})
        simArguments.push_back(a);
    pid_t sim = spawn(request.sim, simArguments, dir, dir + "/sim.out", -1, nullptr, request.simNice);
    std::string port;
    for (int waited = 0; port.empty() && waited < PORT_FILE_WAIT_MS; waited += POLL_STEP_MS) {
        pauseMs(POLL_STEP_MS);
        port = firstLine(portFile);
    }
    int status = 0;
    rusage usage{};
    if (port.empty()) {
        endProcess(sim, SIGKILL, status, usage);
        result.failure = "zr48-sim gave no port";
        return result;
    }

    int keys[2];
    if (pipe(keys) != 0) {
        endProcess(sim, SIGKILL, status, usage);
        result.failure = "no pipe";
        return result;
    }
    const std::string outputPath = dir + "/updater.out";
    // Taken before the fork, so wallSeconds includes starting the program.
    double start = nowSeconds();
    result.startNs = int64_t(start * 1e9);
    pid_t updater = spawn(request.updater, {}, dir, outputPath, keys[0], port.c_str());
    close(keys[0]);
    if (write(keys[1], request.keys.data(), request.keys.size()) != ssize_t(request.keys.size()))
        result.failure = "keys not written";
    close(keys[1]);

    // Called by number, with -1 on failure; waitForEnd then falls back to short pauses.
    int pidfd = int(syscall(SYS_pidfd_open, updater, 0));
    for (;;) {
        // Sampled about once a second; the updater's memory is all taken
        // at its start and stays.
        long peak = peakMemoryKiB(updater);
        if (peak > result.maxRssKiB) result.maxRssKiB = peak;
        // This comes after the memory sample, since reaping removes the process from /proc.
        pid_t r = wait4(updater, &status, WNOHANG, &usage);
        if (r == updater) {
            result.wallSeconds = nowSeconds() - start;
            result.exited = true;
            break;
        }
        // An updater that has ended but is not reaped still answers signal 0 and keeps its
        // processor time in /proc. The subtraction thus holds either way, and it is wait4
        // returning 0 that tells a halt from an exit.
        if (!request.haltText.empty() && readWholeFile(outputPath).find(request.haltText) != std::string::npos) {
            double before = processorSeconds(updater);
            pauseMs(request.haltWatchMs);
            double after = processorSeconds(updater);
            result.haltedProcessorSeconds = after - before;
            result.wallSeconds = nowSeconds() - start;
            // Still there: it halted rather than ended.
            result.halted = kill(updater, 0) == 0 && wait4(updater, &status, WNOHANG, &usage) == 0;
            endProcess(updater, SIGKILL, status, usage);
            break;
        }
        // Looked at after the exit and the halt, so a run that finishes right at the limit still
        // counts. A limitMs left at 0 ends the run on the first turn.
        if (nowSeconds() - start > request.limitMs / 1000.0) {
            endProcess(updater, SIGKILL, status, usage);
            result.wallSeconds = nowSeconds() - start;
            result.failure = "the updater did not end in time";
            break;
        }
        // An exit wakes this wait through the pidfd, so the long step does not blur wallSeconds.
        // Halt text in the output file wakes nobody and has to be looked for every 20 ms.
        waitForEnd(pidfd, request.haltText.empty() ? 1000 : POLL_STEP_MS);
    }
    result.endNs = int64_t(nowSeconds() * 1e9);
    if (pidfd >= 0) close(pidfd);
    // A death by signal is given as a shell does: 128 + 9 = 137 for SIGKILL. A run that we ended
    // ourselves keeps -1.
    if (result.exited) result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.userSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
    result.systemSeconds = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
    result.output = readWholeFile(outputPath);

    // The simulator ends once the updater has closed the port; a halted
    // updater never does, so it is told to end (and writes its report).
    int simStatus = 0;
    rusage simUsage{};
    if (!reap(sim, SIM_END_WAIT_MS, simStatus, simUsage)) endProcess(sim, SIGTERM, simStatus, simUsage);
    return result;
}

/*
 * Starts a program by fork and exec, on pipes or on a pseudo-terminal, and follows it from the
 * calling thread. ChildProcess carries the state between calls: pump() moves output into it and
 * reap() records the exit status. The waiting functions alternate the two in steps of at most 50
 * ms, so a child that prints a lot is not left stuck on a full pipe while it is awaited. A setup
 * step that is checked and fails in the child ends it with code 126, a failed exec with 127.
 * killProcess closes the descriptors and belongs at the end of each use.
 */
#include "harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness/pty_pair.h"

namespace {

// The monotonic clock keeps time limits right when the system's clock is set.
long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A status can be collected only once, so it is remembered in `exited` and later calls return at
// once. A child ended by SIGKILL (9) gets code 137.
bool reap(ChildProcess& child, bool block) {
    if (child.exited) return true;
    int status = 0;
    pid_t r = waitpid(child.pid, &status, block ? 0 : WNOHANG);
    if (r != child.pid) return false;
    child.exited = true;
    child.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Reads what is available within waitMs; false at end of output.
bool pump(ChildProcess& child, int waitMs) {
    if (child.stdoutFd < 0) return false;
    pollfd p = {child.stdoutFd, POLLIN, 0};
    // A wait without data returns true as well: it means "not at the end", and callers watch their
    // own limit.
    if (poll(&p, 1, waitMs) <= 0) return true;
    char buf[4096];
    ssize_t n = read(child.stdoutFd, buf, sizeof buf);
    if (n > 0) {
        child.output.append(buf, size_t(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // A pipe ends with a read of 0, a terminal's master on Linux with the error EIO; both arrive
    // here. The -1 makes later calls return false at once.
    close(child.stdoutFd);
    child.stdoutFd = -1;
    return false;
}

// In the child: environment, working directory, then the program.
[[noreturn]] void execute(const std::string& program, const ProcessOptions& options) {
    // Removed first, then set: a name in both lists ends up set.
    for (const auto& name : options.unsetEnvironment) unsetenv(name.c_str());
    for (const auto& kv : options.environment) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    // _exit, because exit would run the parent's exit handlers and flush its copied buffers a
    // second time. A relative program path is resolved from the new directory.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    if (options.fileSizeLimit > 0) {
        const rlimit limit = {rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        // Ignored stays ignored across exec; the default does not.
        signal(SIGXFSZ, options.fileSizeLimitFails ? SIG_IGN : SIG_DFL);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

ChildProcess startOnTerminal(const std::string& program, const ProcessOptions& options) {
    PtyPair pty;
    if (pty.path.empty()) std::abort();
    ChildProcess child;
    child.pid = fork();
    if (child.pid == 0) {
        // A session of its own, in which the terminal becomes the controlling one.
        setsid();
        // Must follow setsid: on Linux the first terminal that a session leader without one opens
        // becomes its controlling terminal.
        int terminal = open(pty.path.c_str(), O_RDWR);
        if (terminal < 0) _exit(126);
        makeTerminalRaw(terminal);
        dup2(terminal, STDIN_FILENO);
        dup2(terminal, STDOUT_FILENO);
        dup2(terminal, STDERR_FILENO);
        close(terminal);
        close(pty.master);
        execute(program, options);
    }
    // Two duplicates, so that input and output can be closed separately.
    child.stdoutFd = dup(pty.master);
    child.stdinFd = dup(pty.master);
    return child;
}

}  // namespace

ChildProcess startProcess(const std::string& program, const ProcessOptions& options) {
    if (options.terminal) return startOnTerminal(program, options);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    ChildProcess child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (options.stderrPath.empty()) {
            dup2(out[1], STDERR_FILENO);
        } else {
            int err = open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (err < 0) _exit(126);
            dup2(err, STDERR_FILENO);
        }
        close(in[0]);
        // If the child kept this write end, it would never see the end of its own input.
        close(in[1]);
        close(out[0]);
        close(out[1]);
        // A process group of its own lets killProcess reach the child's descendants too; on a
        // terminal, setsid does the same.
        setpgid(0, 0);
        execute(program, options);
    }
    close(in[0]);
    // With the parent's copy closed, the output ends once the child's side has let go of it.
    close(out[1]);
    child.stdinFd = in[1];
    child.stdoutFd = out[0];
    // Writing to a child that no longer reads then fails, and writeInput stops, where the signal
    // would end the test program.
    signal(SIGPIPE, SIG_IGN);
    return child;
}

void writeInput(ChildProcess& child, const std::string& text) {
    if (child.stdinFd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(child.stdinFd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

void closeInput(ChildProcess& child) {
    if (child.stdinFd >= 0) close(child.stdinFd);
    child.stdinFd = -1;
}

bool waitForOutput(ChildProcess& child, const std::string& text, int timeoutMs) {
    long long end = nowMs() + timeoutMs;
    // Searches everything read since the start, so text printed before this call counts at once.
    while (child.output.find(text) == std::string::npos) {
        long long left = end - nowMs();
        if (left <= 0) return false;
        if (!pump(child, int(left < 50 ? left : 50)) && reap(child, false))
            return child.output.find(text) != std::string::npos;
    }
    return true;
}

bool waitForExit(ChildProcess& child, int timeoutMs) {
    long long end = nowMs() + timeoutMs;
    while (!reap(child, false)) {
        long long left = end - nowMs();
        if (left <= 0) return false;
        if (!pump(child, int(left < 50 ? left : 50))) {
            // Output closed: the child is ending; wait for it within the limit.
            struct timespec pause = {0, 5 * 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    // The exit may be noticed before the last output is read. pump() also returns true when
    // nothing is there, so the poll below ends the loop if a descendant still holds the output
    // open.
    while (pump(child, 0) && child.stdoutFd >= 0) {
        pollfd p = {child.stdoutFd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
    }
    return true;
}

long processorTicks(const ChildProcess& child) {
    std::ifstream in("/proc/" + std::to_string(child.pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself contain spaces or ")", so fields are
    // counted from the last one.
    size_t close = content.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // The first field after the name is number 3, the state; 14 and 15 are user and system time.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

void killProcess(ChildProcess& child) {
    if (child.pid > 0 && !child.exited) {
        kill(-child.pid, SIGKILL);
        // Covers the moment before the child has made its own group, when the call above finds
        // none.
        kill(child.pid, SIGKILL);
        reap(child, true);
    }
    closeInput(child);
    if (child.stdoutFd >= 0) close(child.stdoutFd);
    child.stdoutFd = -1;
}

int runToEnd(const std::string& program, const ProcessOptions& options, std::string& output, int timeoutMs) {
    ChildProcess child = startProcess(program, options);
    closeInput(child);
    bool ended = waitForExit(child, timeoutMs);
    // Copied even after a timeout, so the caller sees how far the program got.
    output = child.output;
    killProcess(child);
    return ended ? child.exitCode : -1;
}

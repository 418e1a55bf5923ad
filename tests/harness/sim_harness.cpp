/*
 * Starts the simulator and the updater as child processes, gathers what they print and write, and
 * ends them again. startSim comes first, since the terminal path it reads from the simulator's
 * output is what the updater, or a test's own peer, is then given. finishSim comes last, because
 * the report is read once the simulator has ended; jsonField picks single values out of that text.
 * SimRun ties one simulator to one updater and keeps the report. The peer functions put a test in
 * the updater's place on the terminal.
 */
#include "harness/sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// --- a JSON value walker, just enough for the simulator's report ---

void skipSpace(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
}

// Expects i on the opening quote and leaves it after the closing one; false when the text ends
// first. With `text`, the content is appended without its quotes, and an escape gives just the
// character after the backslash: \" becomes a quote, \n the letter n.
bool skipString(const std::string& s, size_t& i, std::string* text) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            if (text) *text += s[i + 1];
            ++i;
        } else if (s[i] == '"') {
            ++i;
            return true;
        } else if (text) {
            *text += s[i];
        }
    }
    return false;
}

// Skips one value starting at i; [begin, i) is its text.
bool skipValue(const std::string& s, size_t& i) {
    skipSpace(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '"') return skipString(s, i, nullptr);
    if (s[i] == '{' || s[i] == '[') {
        char close = s[i] == '{' ? '}' : ']';
        ++i;
        skipSpace(s, i);
        if (i < s.size() && s[i] == close) {
            ++i;
            return true;
        }
        for (;;) {
            if (close == '}') {
                if (!skipString(s, i, nullptr)) return false;
                skipSpace(s, i);
                if (i >= s.size() || s[i++] != ':') return false;
            }
            if (!skipValue(s, i)) return false;
            skipSpace(s, i);
            if (i >= s.size()) return false;
            if (s[i] == ',') {
                ++i;
                skipSpace(s, i);
                continue;
            }
            if (s[i] != close) return false;
            ++i;
            return true;
        }
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n') ++i;
    return true;
}

// Finds `key` among the members of the object at i; i is left at its value.
bool findMember(const std::string& s, size_t& i, const std::string& key) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '{') return false;
    ++i;
    for (;;) {
        skipSpace(s, i);
        std::string name;
        if (!skipString(s, i, &name)) return false;
        skipSpace(s, i);
        if (i >= s.size() || s[i++] != ':') return false;
        skipSpace(s, i);
        if (name == key) return true;
        if (!skipValue(s, i)) return false;
        skipSpace(s, i);
        if (i >= s.size() || s[i] != ',') return false;
        ++i;
    }
}

// Finds item `index` of the array at i; i is left at it.
bool findItem(const std::string& s, size_t& i, size_t index) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '[') return false;
    ++i;
    for (size_t n = 0;; ++n) {
        skipSpace(s, i);
        // The index is checked before the item is skipped, so i stays at its start. In an empty
        // array index 0 meets the ] and fails; in [7,8] index 2 fails for want of a comma after
        // the 8.
        if (n == index) return i < s.size() && s[i] != ']';
        if (!skipValue(s, i)) return false;
        skipSpace(s, i);
        if (i >= s.size() || s[i] != ',') return false;
        ++i;
    }
}

bool isIndex(const std::string& key) {
    return !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Walks the path one part at a time, each search starting where the last left i. For
// "steps.6.status" findMember stops at the array, findItem at its seventh item, findMember at the
// status value. A part of digits alone is taken as an array index, so an object's member with such
// a name can't be reached.
std::string jsonField(const std::string& json, const std::string& path) {
    size_t i = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        bool found = isIndex(key) ? findItem(json, i, std::stoul(key)) : findMember(json, i, key);
        if (!found) return "";
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (i < json.size() && json[i] == '"') {
        std::string text;
        return skipString(json, i, &text) ? text : "";
    }
    size_t begin = i;
    if (!skipValue(json, i)) return "";
    return json.substr(begin, i - begin);
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool startSim(SimProcess& sim, const std::vector<std::string>& options, const std::string& directory) {
    sim.reportPath = directory + "/sim-report.json";
    sim.transcriptPath = directory + "/sim-transcript.txt";
    ProcessOptions p;
    p.arguments = options;
    p.arguments.insert(p.arguments.end(), {"--report", sim.reportPath, "--transcript", sim.transcriptPath});
    sim.child = startProcess(ZR48_SIM_BIN, p);
    closeInput(sim.child);
    // The simulator's first line of output is its terminal's path; a line that doesn't begin with
    // /dev/ counts as a failed start. On false the child may still be running, and finishSim ends
    // it.
    if (!waitForOutput(sim.child, "\n", 5000)) return false;
    sim.ptyPath = sim.child.output.substr(0, sim.child.output.find('\n'));
    return sim.ptyPath.rfind("/dev/", 0) == 0;
}

bool waitForSimEnd(SimProcess& sim, int timeoutMs) { return waitForExit(sim.child, timeoutMs); }

std::string finishSim(SimProcess& sim, int timeoutMs) {
    // A simulator that was never started must not be signalled: kill with pid 0 would reach the
    // test's own process group.
    if (sim.child.pid <= 0) return "";
    if (!sim.child.exited) {
        kill(sim.child.pid, SIGTERM);
        if (!waitForExit(sim.child, timeoutMs)) killProcess(sim.child);
    }
    killProcess(sim.child);  // reaps and closes the pipes
    return readWholeFile(sim.reportPath);
}

std::string simVerdict(const SimProcess& sim) {
    const std::string marker = "zr48-sim: verdict: ";
    size_t at = sim.child.output.find(marker);
    if (at == std::string::npos) return "";
    // With no newline after the marker yet, the count is huge and substr stops at the end of the
    // output.
    return sim.child.output.substr(at, sim.child.output.find('\n', at) - at);
}

ChildProcess startUpdater(const std::string& ptyPath, const std::string& workDir, const std::string& input,
                          bool closeInputAfter) {
    ProcessOptions p;
    p.environment["ZR48_PORTS"] = ptyPath;
    p.workingDirectory = workDir;
    ChildProcess child = startProcess(ZR48_UPDATE_BIN, p);
    writeInput(child, input);
    if (closeInputAfter) closeInput(child);
    return child;
}

ChildProcess startUpdaterWith(const std::vector<std::string>& arguments, const std::string& workDir,
                              const std::string& ports, const std::string& stderrPath, const std::string& input,
                              bool closeInputAfter) {
    ProcessOptions p;
    p.arguments = arguments;
    p.environment["ZR48_PORTS"] = ports;
    p.workingDirectory = workDir;
    p.stderrPath = stderrPath;
    ChildProcess child = startProcess(ZR48_UPDATE_BIN, p);
    writeInput(child, input);
    if (closeInputAfter) closeInput(child);
    return child;
}

bool runBatchRow(SimRun& run, const std::string& workDir, std::vector<std::string> arguments,
                 const std::vector<std::string>& simOptions, int timeoutMs) {
    // The simulator has to be up before the updater's arguments are complete, as --port needs the
    // path it prints.
    if (!simOptions.empty()) {
        std::vector<std::string> lingering = simOptions;
        lingering.insert(lingering.end(), {"--linger-ms", "3000"});
        if (!startSim(run.sim, lingering, workDir)) return false;
        arguments.insert(arguments.end(), {"--port", run.sim.ptyPath});
    }
    run.updater = startUpdaterWith(arguments, workDir, "", workDir + "/stderr.txt");
    return waitForExit(run.updater, timeoutMs);
}

// Polls in slices of 100 ms, and a change in the output's size restarts the quiet time: with
// quietMs 500, output last seen at 1200 ms puts the halt at about 1700 ms. timeoutMs has to exceed
// quietMs for a halt to be noticed.
RunEnd waitForExitOrHalt(ChildProcess& child, int quietMs, int timeoutMs) {
    long long end = nowMs() + timeoutMs;
    size_t seen = child.output.size();
    long long quietSince = nowMs();
    while (nowMs() < end) {
        if (waitForExit(child, 100)) return RunEnd::EXITED;
        if (child.output.size() != seen) {
            seen = child.output.size();
            quietSince = nowMs();
        } else if (nowMs() - quietSince >= quietMs) {
            return RunEnd::HALTED;
        }
    }
    return RunEnd::TIMED_OUT;
}

// The updater goes first, so it isn't left running without its device. A simulator that report()
// has already ended is not ended again.
SimRun::~SimRun() {
    killProcess(updater);
    if (!finished_) finishSim(sim, 2000);
}

bool SimRun::start(const std::vector<std::string>& simOptions, const std::string& input, bool closeInputAfter) {
    if (!startSim(sim, simOptions, directory_)) return false;
    updater = startUpdater(sim.ptyPath, directory_, input, closeInputAfter);
    return true;
}

// Ends the simulator on the first call and answers later calls from the stored text, whatever
// timeout they give.
std::string SimRun::report(int timeoutMs) {
    if (!finished_) {
        report_ = finishSim(sim, timeoutMs);
        finished_ = true;
    }
    return report_;
}

std::string SimRun::log() const { return readWholeFile(directory_ + "/Log.txt"); }

int openPeer(const std::string& ptyPath) {
    int fd = open(ptyPath.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    setUpdaterLine(fd);
    return fd;
}

bool setUpdaterLine(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    // cfmakeraw already gives 8 bits without parity and turns IXON off, but leaves these flags as
    // they were: input flow control, two stop bits and RTS/CTS.
    t.c_iflag &= ~tcflag_t(IXOFF);
    t.c_cflag &= ~tcflag_t(CSTOPB | CRTSCTS);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// write may take only part of the bytes, so the rest is offered again, also after EINTR or EAGAIN.
// On another error it gives up without reporting it; the caller notices when the answer fails to
// come.
void peerSend(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

bool peerReceive(int fd, uint8_t* out, size_t n, int timeoutMs) {
    long long end = nowMs() + timeoutMs;
    size_t got = 0;
    while (got < n) {
        // The time left covers the whole request: of 5000 ms, bytes that took 3000 to come leave
        // 2000 for the rest. A poll that times out or is interrupted comes back to this check.
        long long left = end - nowMs();
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        ssize_t r = read(fd, out + got, n - got);
        if (r > 0) got += size_t(r);
        else if (r == 0 || (errno != EINTR && errno != EAGAIN)) return false;
    }
    return true;
}

std::vector<uint8_t> peerReceive(int fd, size_t n, int timeoutMs) {
    std::vector<uint8_t> bytes(n);
    if (!peerReceive(fd, bytes.data(), n, timeoutMs)) bytes.clear();
    return bytes;
}

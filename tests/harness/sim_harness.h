// End-to-end runs against zr48-sim: start the simulator, point the updater
// at its pseudo-terminal, collect console output, "Log.txt" and the
// simulator's report, and leave no process behind. Also a raw peer on the
// simulator's terminal for tests that play the host themselves. Linux only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "harness/process.h"

struct SimProcess {
    ChildProcess child;
    std::string ptyPath;
    std::string reportPath;
    std::string transcriptPath;
};

// Starts zr48-sim with `options`, its report and transcript in `directory`,
// and waits for the terminal's path. False when none came.
bool startSim(SimProcess& sim, const std::vector<std::string>& options, const std::string& directory);
// Waits up to timeoutMs for the simulator to end by itself.
bool waitForSimEnd(SimProcess& sim, int timeoutMs);
// Ends the simulator (SIGTERM, which makes it write its report) if it still
// runs, reaps it and returns its report, "" when there is none.
std::string finishSim(SimProcess& sim, int timeoutMs = 5000);
// The simulator's "zr48-sim: verdict: ..." line, "" before it has printed one.
std::string simVerdict(const SimProcess& sim);

// zr48-update with ZR48_PORTS set to `ptyPath`, in `workDir`, with `input` on
// its standard input (closed afterwards when closeInputAfter).
ChildProcess startUpdater(const std::string& ptyPath, const std::string& workDir, const std::string& input,
                          bool closeInputAfter);

// zr48-update with `arguments`, ZR48_PORTS set to `ports`, in `workDir`, its
// standard error apart in `stderrPath`.
ChildProcess startUpdaterWith(const std::vector<std::string>& arguments, const std::string& workDir,
                              const std::string& ports, const std::string& stderrPath, const std::string& input = "",
                              bool closeInputAfter = true);

enum class RunEnd { EXITED, HALTED, TIMED_OUT };
// Waits until the child exits, or halts: still alive with its output
// unchanged for quietMs.
RunEnd waitForExitOrHalt(ChildProcess& child, int quietMs, int timeoutMs);

std::string readWholeFile(const std::string& path);
// A value of a JSON text by dotted path ("phase2.image", "violationCount",
// "steps.6.status" for an array's item): strings without quotes, other
// values as written; "" when absent.
std::string jsonField(const std::string& json, const std::string& path);

// One updater run against one simulator in a fresh directory; kills both
// at the end.
class SimRun {
public:
    explicit SimRun(const std::string& directory) : directory_(directory) {}
    ~SimRun();
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    bool start(const std::vector<std::string>& simOptions, const std::string& input, bool closeInputAfter = true);
    RunEnd waitForUpdater(int quietMs, int timeoutMs) { return waitForExitOrHalt(updater, quietMs, timeoutMs); }
    // Ends the simulator (if still running) and returns its report.
    std::string report(int timeoutMs = 5000);
    std::string log() const;

    SimProcess sim;
    ChildProcess updater;

private:
    std::string directory_;
    std::string report_;
    bool finished_ = false;
};

// One row of a table of --batch runs: the simulator with `simOptions` (and
// a linger of 3 s) given to the updater with --port, or no device and no port
// when simOptions is empty; the updater with `arguments` in `workDir`, its
// standard error apart in workDir/stderr.txt. False when it did not exit
// within timeoutMs.
bool runBatchRow(SimRun& run, const std::string& workDir, std::vector<std::string> arguments,
                 const std::vector<std::string>& simOptions, int timeoutMs);

// A raw host on the simulator's terminal, its line set up as the updater
// sets its port (the simulator checks the line).
int openPeer(const std::string& ptyPath);
// 115200 baud both ways, 8N1, no flow control, raw.
bool setUpdaterLine(int fd);
void peerSend(int fd, const std::vector<uint8_t>& bytes);
// Exactly n bytes within timeoutMs (all of them together); false otherwise.
bool peerReceive(int fd, uint8_t* out, size_t n, int timeoutMs);
std::vector<uint8_t> peerReceive(int fd, size_t n, int timeoutMs);

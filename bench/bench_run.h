// One benchmark run: zr48-sim on a fresh pseudo-terminal, zr48-update
// pointed at it with its answers typed ahead, and what the updater cost.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct RunRequest {
    std::string updater;
    std::string sim;
    std::string directory;            // working directory of both, made fresh
    std::vector<std::string> simOptions;
    // The simulator's nice value: a device has a processor of its own, so
    // its wake-ups should not wait behind other work (needs CAP_SYS_NICE;
    // without it the simulator runs as it is).
    int simNice = 0;
    std::string keys;                 // the updater's standard input
    // Halt cases: the text that shows the run has halted, and how long its
    // processor time is then watched.
    std::string haltText;
    int haltWatchMs = 0;
    int limitMs = 0;                  // the updater is killed after this
};

struct RunResult {
    bool exited = false;              // the updater ended by itself
    bool halted = false;              // it showed haltText and stayed
    int exitCode = -1;
    double wallSeconds = 0;           // start to exit (or to the end of the halt watch)
    int64_t startNs = 0, endNs = 0;   // the same span on the monotonic clock
    double userSeconds = 0;
    double systemSeconds = 0;
    long maxRssKiB = 0;               // peak resident memory (VmHWM)
    double haltedProcessorSeconds = 0;  // used during the halt watch
    std::string transcriptPath;
    std::string reportPath;
    std::string output;               // the updater's console
    std::string failure;              // why the run does not count, "" when it does
};

RunResult runUpdate(const RunRequest& request);
std::string readWholeFile(const std::string& path);
std::string firstLine(const std::string& path);
double nowSeconds();   // the monotonic clock
void pauseMs(int ms);

// Starts program with its standard input from inputFd (or /dev/null) and
// its standard output and error into outputPath, at the nice value `nice`.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
            const std::string& outputPath, int inputFd, const char* portsVariable, int nice = 0);
// Peak resident memory of a running process (VmHWM), KiB; 0 when unknown.
long highWaterKiB(pid_t pid);
// Processor time of a process (running, or ended and not yet reaped) without
// its children's, from /proc, in seconds.
double processorSeconds(pid_t pid);

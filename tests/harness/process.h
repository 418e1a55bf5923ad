// A child process for end-to-end tests: the real binaries, with a chosen
// environment and working directory, standard input from a pipe, standard
// output and error captured. Linux only.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;
    int stdinFd = -1;    // write end of the child's standard input
    int stdoutFd = -1;   // read end of the child's standard output and error
    std::string output;  // everything read from stdoutFd so far
    bool exited = false;
    int exitCode = -1;   // exit status, or 128 + signal
};

struct ProcessOptions {
    std::vector<std::string> arguments;            // argv[1..]
    std::map<std::string, std::string> environment;  // added to (or replacing in) the inherited one
    std::vector<std::string> unsetEnvironment;
    std::string workingDirectory;                  // empty: inherit
    std::string stderrPath;                        // standard error to this file; empty: with the output
    // Standard input, output and error on one pseudo-terminal (raw: no byte
    // translated) in place of pipes; the terminal is the child's own.
    bool terminal = false;
    // A full disk's stand-in: no file of the child grows past this many bytes
    // (RLIMIT_FSIZE); 0, no limit. A write past it fails (EFBIG) when
    // `fileSizeLimitFails`; otherwise SIGXFSZ ends the child in the middle of
    // its write, as a power cut would.
    long fileSizeLimit = 0;
    bool fileSizeLimitFails = true;
};

ChildProcess startProcess(const std::string& program, const ProcessOptions& options);
// Writes to the child's standard input; closeInput ends it.
void writeInput(ChildProcess& child, const std::string& text);
void closeInput(ChildProcess& child);
// Reads what the child printed until `text` appears in output, the child
// exits, or timeoutMs passes. True when the text appeared.
bool waitForOutput(ChildProcess& child, const std::string& text, int timeoutMs);
// Reads output until the child exits or timeoutMs passes. True when it exited.
bool waitForExit(ChildProcess& child, int timeoutMs);
// Processor time (user + system) used by a running child, in clock ticks.
long processorTicks(const ChildProcess& child);
// Ends the child (SIGKILL) and reaps it.
void killProcess(ChildProcess& child);
// Runs a program with its standard input closed to its end: its exit code,
// -1 when it takes longer than timeoutMs (it is then killed).
int runToEnd(const std::string& program, const ProcessOptions& options, std::string& output, int timeoutMs);

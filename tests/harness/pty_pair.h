// A pseudo-terminal pair for the tests that play the far end of a serial
// port or of a console: the test holds the master, and the terminal end is
// opened by its path (by the program under test, or by the test). Linux only.
#pragma once
#include <string>

struct PtyPair {
    int master = -1;
    std::string path;   // the terminal end; empty when the pair could not be made

    // The master is opened O_RDWR | O_NOCTTY and `masterFlags` (O_NONBLOCK for one that is polled).
    explicit PtyPair(int masterFlags = 0);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    void closeMaster();
    // Opens the terminal end (O_RDWR | O_NOCTTY), raw when asked; -1 when it cannot.
    int openTerminal(bool raw) const;
};

// No byte translated, echoed or acted on, as a serial line of binary data.
void makeTerminalRaw(int fd);

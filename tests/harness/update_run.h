// Steps shared by the end-to-end runs of whole updates: a simulator that
// keeps listening until the updater has let go of the port, so every byte the
// updater sends after the dialogue shows in the report; the final key; and
// the check that nothing is left running. Linux only.
#pragma once
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "harness/process.h"

// The simulated device's versions. The simulator lingers until the updater
// closes the port (or the test ends it), not just its default second.
inline std::vector<std::string> deviceWithVersions(const std::string& software, const std::string& bootloader) {
    return {"--software", software, "--bootloader", bootloader, "--linger-ms", "300000"};
}

inline long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The updater waits for its key: it stays alive and silent for quietMs. Then
// one key ends it within a few seconds. Returns false when it ended before the
// key or did not end after it.
inline bool keyEndsRun(ChildProcess& updater, int quietMs) {
    if (waitForExit(updater, quietMs)) return false;
    size_t shown = updater.output.size();
    writeInput(updater, "k");
    return waitForExit(updater, 3000) && updater.output.size() == shown;
}

// No child process of the test is left, running or unreaped.
inline bool noChildLeft() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

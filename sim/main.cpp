// zr48-sim: a ZR48 on a pseudo-terminal, for the updater to find and update.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "findings.h"
#include "options.h"
#include "sessions.h"
#include "unit.h"
#include "wire.h"

namespace {

void onSignal(int) { wireInterrupt(); }

void catchSignals() {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in poll must end on the signal.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool writePortFile(const std::string& file, const std::string& path) {
    // Written whole under another name first, so a reader never sees half a path.
    std::string temporary = file + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%s\n", path.c_str());
    if (std::fclose(f) != 0) return false;
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions options;
    if (!parseOptions(argc, argv, options)) {
        printUsage();
        return 2;
    }
    catchSignals();
    std::string path;
    if (!wireOpen(options, path)) {
        std::perror("zr48-sim: cannot open a pseudo-terminal");
        return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    if (!options.portFile.empty() && !writePortFile(options.portFile, path)) {
        std::perror("zr48-sim: cannot write the port file");
        return 1;
    }
    SimOptions unit = options;
    std::vector<std::string> sessions = runSessions(unit);
    int status = 0;
    if (!options.stateOut.empty() && !writeUnitState(options.stateOut, unit)) {
        std::perror("zr48-sim: cannot write the unit's state");
        status = 1;
    }
    if (!options.reportFile.empty() && !writeReport(options.reportFile, sessions, unitJson(unit))) {
        std::perror("zr48-sim: cannot write the report");
        status = 1;
    }
    wireClose();
    return status;
}

// zr48-sim: a ZR48 on a pseudo-terminal, for the updater to find and update.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "chaos_plan.h"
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
    // A write to a closed pipe then returns an error instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

// Every way out after the terminal is open goes through wireClose, which
// takes the stable name along: its terminal's number is free once the
// simulator is gone, and the next program may get it.
int main(int argc, char** argv) {
    SimOptions options;
    if (!parseOptions(argc, argv, options)) {
        printUsage();
        return 2;
    }
    if (options.chaos) {
        drawChaos(options);
        if (options.chaosPlanOnly) {
            std::printf("%s\n", chaosJson(false).c_str());
            return 0;
        }
    }
    catchSignals();
    std::string path;
    if (!wireOpen(options, path)) {
        std::perror("zr48-sim: cannot open a pseudo-terminal");
        return 1;
    }
    if (!announcePort(options, path)) {
        std::perror("zr48-sim: cannot write the port file");
        wireClose();
        return 1;
    }
    SimOptions unit = options;
    std::vector<std::string> sessions = runSessions(unit);
    int status = 0;
    if (!options.stateOut.empty() && !writeUnitState(options.stateOut, unit)) {
        std::perror("zr48-sim: cannot write the unit's state");
        status = 1;
    }
    std::string chaosText = options.chaos ? chaosJson(true) : "";
    if (!options.reportFile.empty() && !writeReport(options.reportFile, sessions, unitJson(unit), chaosText)) {
        std::perror("zr48-sim: cannot write the report");
        status = 1;
    }
    wireClose();
    return status;
}

#include "child_processes.h"

#include <signal.h>

#include <initializer_list>

namespace {

// More than the most a campaign runs at once.
constexpr int MOST_CHILDREN = 256;
volatile sig_atomic_t children[MOST_CHILDREN];

void endChildren(int signalNumber) {
    for (volatile sig_atomic_t& pid : children) {
        if (pid <= 0) continue;
        kill(-pid, SIGTERM);  // a process group of its own, as the simulator and the updater have
        kill(pid, SIGTERM);
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

void endChildrenWithThisProcess() {
    struct sigaction action = {};
    action.sa_handler = endChildren;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

void trackChild(pid_t pid) {
    for (volatile sig_atomic_t& slot : children) {
        if (slot == 0) {
            slot = pid;
            return;
        }
    }
}

void untrackChild(pid_t pid) {
    for (volatile sig_atomic_t& slot : children)
        if (slot == pid) slot = 0;
}

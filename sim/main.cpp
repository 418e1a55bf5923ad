// zr48-sim: a ZR48 on a pseudo-terminal, for the updater to find and update.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "exchange.h"
#include "findings.h"
#include "options.h"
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

// After the dialogue: anything more the host sends is a stray byte.
void linger(uint32_t ms) {
    int b;
    while (!wireEnded() && (b = wireListen(ms)) >= 0) findings.trailingBytes.push_back(uint8_t(b));
    if (!findings.trailingBytes.empty())
        violation(std::to_string(findings.trailingBytes.size()) + " byte(s) after the end of the dialogue");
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
    runDevice(options);
    if (findings.end.empty()) findings.end = wireEndReason();
    if (findings.end == "done") linger(options.lingerMs);
    std::printf("%s\n", verdictLine().c_str());
    for (const std::string& v : findings.violations) std::printf("zr48-sim: violation: %s\n", v.c_str());
    std::fflush(stdout);
    if (!options.reportFile.empty() && !writeReport(options.reportFile, options)) {
        std::perror("zr48-sim: cannot write the report");
        wireClose();
        return 1;
    }
    wireClose();
    return 0;
}

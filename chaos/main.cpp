// zr48-chaos: the chaos campaign. Runs N random fault schedules of the real
// updater (--batch --yes --report --events --log) against zr48-sim, J at a
// time, checks the six invariants and two more on each and prints the figures.
//
//   zr48-chaos [--runs N] [--jobs J] [--seed S] [--profile P] [--dir D]
//              [--updater P] [--sim P] [--sanitizers] [--keep] [--table]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "campaign.h"
#include "chaos_settings.h"
#include "harness/process.h"

namespace {

// Longest an updater takes to print its help.
constexpr int HELP_MS = 10000;

void printUsage() {
    std::printf(
        "usage: zr48-chaos [options]\n"
        "Runs random fault schedules of the updater against zr48-sim and checks its promises.\n"
        "  --runs N        schedules (default 100)\n"
        "  --jobs J        at a time (default 4)\n"
        "  --seed S        the first schedule's seed; the others follow (default 1)\n"
        "  --profile P     the simulator's mix of faults (default all)\n"
        "  --dir D         the campaign's files (default chaos-campaign)\n"
        "  --updater P, --sim P   the programs (default: this build's)\n"
        "  --sanitizers    the updater is built with ASan+UBSan (named in the replay commands)\n"
        "  --keep          keep the files of schedules that broke nothing\n"
        "  --table         run nothing: the table of the results already in --dir\n");
}

bool parseCount(const char* text, unsigned long long& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *text && end && *end == '\0';
}

// The updater names --events in its help once it has the event stream.
bool updaterHasEvents(const std::string& updater) {
    ProcessOptions options;
    options.arguments = {"--help"};
    std::string output;
    runToEnd(updater, options, output, HELP_MS);
    return output.find("--events") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    ChaosSettings settings;
    bool one = false, eventsGiven = false;
    unsigned long long seed = 0;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            printUsage();
            return 0;
        }
        if (name == "--sanitizers" || name == "--keep" || name == "--table" || name == "--events" ||
            name == "--no-events") {
            if (name == "--sanitizers") settings.sanitizers = true;
            if (name == "--keep") settings.keep = true;
            if (name == "--table") settings.tableOnly = true;
            if (name == "--events" || name == "--no-events") {
                eventsGiven = true;
                settings.eventsSupported = name == "--events";
            }
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zr48-chaos: %s needs a value\n", name.c_str());
            return 2;
        }
        const char* value = argv[++i];
        unsigned long long n = 0;
        bool ok = true;
        if (name == "--runs") ok = parseCount(value, n) && n > 0 && (settings.runs = unsigned(n));
        else if (name == "--jobs") ok = parseCount(value, n) && n > 0 && (settings.jobs = unsigned(n));
        else if (name == "--seed") ok = parseCount(value, n) && ((settings.firstSeed = n), true);
        else if (name == "--schedule") ok = one = parseCount(value, seed);
        else if (name == "--profile") settings.profile = value;
        else if (name == "--dir") settings.directory = value;
        else if (name == "--updater") settings.updater = value;
        else if (name == "--sim") settings.sim = value;
        else {
            std::fprintf(stderr, "zr48-chaos: unknown option %s\n", name.c_str());
            printUsage();
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "zr48-chaos: bad value for %s: %s\n", name.c_str(), value);
            return 2;
        }
    }
    // The programs run in each schedule's own folder.
    settings.directory = std::filesystem::absolute(settings.directory).string();
    if (!eventsGiven) settings.eventsSupported = updaterHasEvents(settings.updater);
    if (one) return runOneSchedule(settings, seed);
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("zr48-chaos: /proc/self/exe");
        return 1;
    }
    self[length] = '\0';
    return runCampaign(settings, self);
}

#include "app/options.h"

#include <getopt.h>

#include <cstring>

#include "app/attempt_history.h"
#include "app/exit_codes.h"

namespace {

struct OptionRow {
    const char* name;
    char shortName;
    const char* argument;   // nullptr: the option takes no value
    bool repeatable;
    const char* help;
    void (*apply)(Options& options, const char* value);
};

const OptionRow OPTION_TABLE[] = {
    {"port", 'p', "NAME", true, "search only this port (repeatable; the last is tried first)",
     [](Options& o, const char* v) { o.ports.push_back(v); }},
    {"list-ports", 'L', nullptr, false, "list the system's serial ports in search order, then exit",
     [](Options& o, const char*) { o.listPorts = true; }},
    {"yes", 'y', nullptr, false, "answer Y at the prompt, as if typed",
     [](Options& o, const char*) { o.yes = true; }},
    {"no", 'n', nullptr, false, "answer N at the prompt, as if typed",
     [](Options& o, const char*) { o.no = true; }},
    {"batch", 'b', nullptr, false, "wait for no key; a fatal error exits with its code",
     [](Options& o, const char*) { o.batch = true; }},
    {"info", 'i', nullptr, false, "show the versions, answer N; exit 10 if an update is due",
     [](Options& o, const char*) { o.info = true; }},
    {"log", 'l', "PATH", false, "write the log to PATH instead of Log.txt",
     [](Options& o, const char* v) { o.logPath = v; }},
    {"report", 'r', "FILE", false, "write a JSON record of the run to FILE",
     [](Options& o, const char* v) { o.reportPath = v; }},
    {"events", 'e', "FILE|-", false, "write the run's events to FILE, or to standard output (-), as JSON Lines",
     [](Options& o, const char* v) { o.eventsPath = v; }},
    {"records", 'R', "FILE", false, "append a JSON line per attempt on a unit to the ledger FILE",
     [](Options& o, const char* v) { o.recordsPath = v; }},
    {"history", 'H', "SERIAL", false, "show the unit's attempts from the --records ledger, then exit",
     [](Options& o, const char* v) { o.historySerial = v; }},
    {"report-dir", 'D', "DIR", false, "write a report per attempt into DIR, named by serial number and time",
     [](Options& o, const char* v) { o.reportDir = v; }},
    {"operator", 'O', "NAME", false, "the operator's name, for the ledger",
     [](Options& o, const char* v) { o.operatorName = v; }},
    {"verbose", 'v', nullptr, false, "on standard error: ports tried, open failures, the wait",
     [](Options& o, const char*) { o.verbose = true; }},
    {"version", 'V', nullptr, false, "show the program's and the package's versions, then exit",
     [](Options& o, const char*) { o.version = true; }},
    {"help", 'h', nullptr, false, "show this help, then exit", [](Options& o, const char*) { o.help = true; }},
};
constexpr size_t OPTION_COUNT = sizeof OPTION_TABLE / sizeof OPTION_TABLE[0];

const OptionRow* rowForShortName(int shortName) {
    for (const OptionRow& row : OPTION_TABLE)
        if (row.shortName == shortName) return &row;
    return nullptr;
}

std::string shownName(const OptionRow& row) { return std::string("--") + row.name; }

// What getopt_long refused, as the user wrote it. A known option (by its
// short name) was given a value it does not take (glibc answers '?', the BSD
// getopt of mingw-w64 ':') or lacks one; an unknown long option comes as 0.
std::string refusedOption(int shortName, const char* written) {
    if (const OptionRow* row = rowForShortName(shortName)) {
        if (!row->argument) return "option '" + shownName(*row) + "' takes no value";
        return "option '" + shownName(*row) + "' needs a " + row->argument;
    }
    if (shortName != 0) return std::string("unknown option '-") + char(shortName) + "'";
    std::string text = written ? written : "";
    return "unknown option '" + text.substr(0, text.find('=')) + "'";
}

// A value written "FILE|-" may be "-", standard output.
bool takesStandardOutput(const OptionRow& row, const char* value) {
    return std::strcmp(value, "-") == 0 && std::strstr(row.argument, "|-") != nullptr;
}

bool checkValue(const OptionRow& row, const char* value, std::string& error) {
    if (!row.argument || takesStandardOutput(row, value)) return true;
    // "--port --batch" would otherwise take "--batch" as a port's name.
    if (value[0] == '\0' || value[0] == '-') {
        error = "option '" + shownName(row) + "' needs a " + row.argument + ", not '" + value + "'";
        return false;
    }
    return true;
}

bool checkCombination(const Options& options, std::string& error) {
    if (options.yes && options.no) {
        error = "options '--yes' and '--no' exclude each other";
        return false;
    }
    if (options.info && (options.yes || options.no)) {
        error = "option '--info' answers N itself; leave out '--yes' and '--no'";
        return false;
    }
    if (!options.historySerial.empty() && options.recordsPath.empty()) {
        error = "option '--history' reads the ledger: give it with '--records FILE'";
        return false;
    }
    if (!options.historySerial.empty() && serialAsShown(options.historySerial).empty()) {
        error = "option '--history' needs a SERIAL as shown, such as ZR-12AB34CD, not '" + options.historySerial + "'";
        return false;
    }
    return true;
}

}  // namespace

bool parseOptions(int argc, char* argv[], Options& options, std::string& error) {
    std::vector<option> longOptions;
    // A leading ':' makes a missing value its own answer (':') instead of '?'.
    std::string shortOptions = ":";
    for (const OptionRow& row : OPTION_TABLE) {
        longOptions.push_back({row.name, row.argument ? required_argument : no_argument, nullptr, row.shortName});
        shortOptions += row.shortName;
        if (row.argument) shortOptions += ':';
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    size_t given[OPTION_COUNT] = {};
    opterr = 0;
    optind = 0;   // 0 starts getopt afresh, also after an earlier parse
    for (;;) {
        int key = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (key == -1) break;
        if (key == '?' || key == ':') {
            error = refusedOption(optopt, argv[optind - 1]);
            return false;
        }
        const OptionRow& row = *rowForShortName(key);
        if (++given[&row - OPTION_TABLE] > 1 && !row.repeatable) {
            error = "option '" + shownName(row) + "' given twice";
            return false;
        }
        if (!checkValue(row, optarg, error)) return false;
        row.apply(options, optarg);
    }
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    return checkCombination(options, error);
}

std::string helpText() {
    std::string text =
        "Usage: zr48-update [OPTION]...\n"
        "Finds the ZR48 on a serial port, shows its versions beside those of the firmware\n"
        "package built into this program, asks, and updates it. What it shows is also\n"
        "written to Log.txt. Without options it asks at the keyboard and, after a fatal\n"
        "error, keeps its window open until it is closed.\n\n"
        "Options:\n";
    std::vector<std::string> heads;
    size_t width = 0;
    for (const OptionRow& row : OPTION_TABLE) {
        std::string head = std::string("  -") + row.shortName + ", --" + row.name;
        if (row.argument) head += std::string(" ") + row.argument;
        width = head.size() > width ? head.size() : width;
        heads.push_back(head);
    }
    for (size_t i = 0; i < OPTION_COUNT; ++i)
        text += heads[i] + std::string(width + 2 - heads[i].size(), ' ') + OPTION_TABLE[i].help + "\n";
    text += "\nExit codes:\n";
    for (const ExitCodeMeaning& exit : EXIT_CODE_MEANINGS)
        text += (exit.code < 10 ? "   " : "  ") + std::to_string(exit.code) + "  " + exit.meaning + "\n";
    text += "Without --batch a fatal error stays on screen and the program waits, halted,\nuntil it is closed.\n";
    return text;
}

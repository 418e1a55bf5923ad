#include "app/options.h"

#include <getopt.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "records/attempt_history.h"
#include "records/exit_codes.h"
#include "records/ledger_export.h"

namespace {

// A count from 1 up, or -1.
int wholeNumberFrom1(const char* text) {
    // Text left after the digits makes the result -1, so "12x" is refused rather than read as 12.
    // The -1 is stored like a count, and checkStation turns it into the usage error.
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 1 && value <= INT_MAX ? int(value) : -1;
}

// "COM3=Cradle 1": the port, and its slot's name after the first '='.
void addPort(Options& options, const std::string& value) {
    // Both lists grow by one on each call, so a port and its label share an index; a port without
    // '=' gets an empty label. Just the first '=' splits, so "COM3=A=B" gives the label "A=B".
    const size_t equals = value.find('=');
    options.ports.push_back(value.substr(0, equals));
    options.portLabels.push_back(equals == std::string::npos ? std::string() : value.substr(equals + 1));
}

// One option as parsing, error messages and help see it. The short name doubles as the option's
// key: getopt_long returns it for the long spelling too, so it must be unique in the table and
// must not be '?' or ':', which stand for errors.
struct OptionRow {
    const char* name;
    char shortName;
    const char* argument;   // nullptr: the option takes no value
    // When false, a second use of the option is a usage error instead of silently replacing the
    // first value.
    bool repeatable;
    const char* help;
    // Stores the option in the record. It runs after checkValue has accepted the value; rows that
    // take no value ignore the second parameter.
    void (*apply)(Options& options, const char* value);
};

const OptionRow OPTION_TABLE[] = {
    {"port", 'p', "NAME", true,
     "search only this port (repeatable; the last is tried first);\n"
     "NAME=LABEL also names its slot (a cradle) in the view and the records",
     [](Options& o, const char* v) { addPort(o, v); }},
    {"list-ports", 'L', nullptr, false, "list the system's serial ports in search order, then exit",
     [](Options& o, const char*) { o.listPorts = true; }},
    {"yes", 'y', nullptr, false, "answer Y at the prompt, as if typed",
     [](Options& o, const char*) { o.yes = true; }},
    {"no", 'n', nullptr, false, "answer N at the prompt, as if typed",
     [](Options& o, const char*) { o.no = true; }},
    {"batch", 'b', nullptr, false,
     "wait for no key; a fatal error exits with its code;\n"
     "without --yes/--no the answer is read from standard input",
     [](Options& o, const char*) { o.batch = true; }},
    {"verify", 'c', nullptr, false,
     "after an update, ask the unit again and pass only if the same unit\n"
     "(its serial number) reports the versions the update left\n"
     "(on by default with --station)",
     [](Options& o, const char*) { o.verify = true; }},
    {"no-verify", 'C', nullptr, false, "with --station: do not ask the units again after their update",
     [](Options& o, const char*) { o.noVerify = true; }},
    {"info", 'i', nullptr, false, "show the versions, answer N; exit 10 or 11 if an update is due",
     [](Options& o, const char*) { o.info = true; }},
    {"log", 'l', "PATH", false, "write the log to PATH instead of Log.txt",
     [](Options& o, const char* v) { o.logPath = v; }},
    {"report", 'r', "FILE", false, "write a JSON record of the run to FILE",
     [](Options& o, const char* v) { o.reportPath = v; }},
    {"events", 'e', "FILE|-", false, "the run's events, JSON Lines, to FILE or - (standard output)",
     [](Options& o, const char* v) { o.eventsPath = v; }},
    {"records", 'R', "FILE", false, "append a line per attempt on a unit to the ledger FILE",
     [](Options& o, const char* v) { o.recordsPath = v; }},
    {"history", 'H', "SERIAL", false, "list the unit's attempts in the --records ledger, then exit",
     [](Options& o, const char* v) { o.historySerial = v; }},
    {"export-csv", 'X', nullptr, false, "print the --records ledger's finished attempts as CSV, then exit",
     [](Options& o, const char*) { o.exportCsv = true; }},
    {"since", 's', "YYYY-MM-DD", false, "with --export-csv: only the attempts from that day (UTC) on",
     [](Options& o, const char* v) { o.since = v; }},
    {"report-dir", 'D', "DIR", false, "write a report per attempt into DIR, by serial and time",
     [](Options& o, const char* v) { o.reportDir = v; }},
    {"operator", 'O', "NAME", false, "the operator's name, for the ledger",
     [](Options& o, const char* v) { o.operatorName = v; }},
    {"verbose", 'v', nullptr, false, "on standard error: ports tried, open failures, the wait",
     [](Options& o, const char*) { o.verbose = true; }},
    {"version", 'V', nullptr, false, "show the program's and the package's versions, then exit",
     [](Options& o, const char*) { o.version = true; }},
    {"help", 'h', nullptr, false, "show this help, then exit", [](Options& o, const char*) { o.help = true; }},
    {"station", 'S', nullptr, false, "update every unit plugged in, one process per port, until Ctrl+C",
     [](Options& o, const char*) { o.station = true; }},
    {"max-units", 'M', "N", false, "with --station: end once N units have finished",
     [](Options& o, const char* v) { o.maxUnits = wholeNumberFrom1(v); }},
    {"web", 'W', "[HOST:]PORT", false,
     "with --station: serve its live page and API on PORT\n(HOST 127.0.0.1 unless given)",
     [](Options& o, const char* v) { o.webAddress = v; }},
    {"web-token", 'T', "FILE", false, "the page's token: FILE's first line; needed beyond the loopback address",
     [](Options& o, const char* v) { o.webTokenPath = v; }},
    {"again", 'A', nullptr, false, "with --station: update units already updated with this package",
     [](Options& o, const char*) { o.again = true; }},
    {"station-worker", 'w', nullptr, false,
     "with --batch: take the answer from the station as a line on standard input:\n"
     "Y, N, N and a reason for the records, or - (N, and nothing recorded)",
     [](Options& o, const char*) { o.stationWorker = true; }},
    {"fleet", 'F', "URL", false,
     "send the --records ledger to the factory's zr48-fleet at URL\n"
     "(https://HOST:PORT; http:// only to a loopback address) and ask it\n"
     "whether a unit passed at another station",
     [](Options& o, const char* v) { o.fleetUrl = v; }},
    {"fleet-token", 'K', "FILE", false, "the station's token at the fleet: FILE's first line (needed with --fleet)",
     [](Options& o, const char* v) { o.fleetTokenPath = v; }},
    {"fleet-ca", 'Z', "FILE", false, "with --fleet: trust the CA certificate (PEM) in FILE beside the system's",
     [](Options& o, const char* v) { o.fleetCaPath = v; }},
    {"fleet-required", 'Q', nullptr, false, "with --fleet: update no unit without the fleet's answer",
     [](Options& o, const char*) { o.fleetRequired = true; }},
};
// Sizes the array that counts uses in parseOptions, which is indexed by a row's place in the
// table.
constexpr size_t OPTION_COUNT = sizeof OPTION_TABLE / sizeof OPTION_TABLE[0];

// Takes an int because it is fed getopt's own key and optopt. The result points into OPTION_TABLE
// itself, which parseOptions relies on to work out the row's index. A name that is in no row, 0
// included, gives nullptr.
const OptionRow* rowForShortName(int shortName) {
    for (const OptionRow& row : OPTION_TABLE)
        if (row.shortName == shortName) return &row;
    return nullptr;
}

std::string shownName(const OptionRow& row) { return std::string("--") + row.name; }

// A help text's second and later lines start under its first.
std::string alignedHelp(const char* help, size_t column) {
    // Spaces are added after each line end up to the given column, where the caller has placed the
    // first line. The first line itself gets no indent.
    std::string text;
    for (const char* c = help; *c; ++c) {
        text += *c;
        if (*c == '\n') text += std::string(column, ' ');
    }
    return text;
}

// What getopt_long refused, as the user wrote it. A known option (by its
// short name) was given a value it does not take (glibc answers '?', the BSD
// getopt of mingw-w64 ':') or lacks one; an unknown long option comes as 0.
std::string refusedOption(int shortName, const char* written) {
    if (const OptionRow* row = rowForShortName(shortName)) {
        // The table tells the two mistakes apart: "--batch=1" names a row without an argument, so
        // the value was too much, while "--log" at the end of the line names a row that has one,
        // so the value was missing.
        if (!row->argument) return "option '" + shownName(*row) + "' takes no value";
        return "option '" + shownName(*row) + "' needs a " + row->argument;
    }
    if (shortName != 0) return std::string("unknown option '-") + char(shortName) + "'";
    std::string text = written ? written : "";
    // Just the name is shown, so "--colour=red" is reported as '--colour'. Without a '=' the whole
    // text is kept.
    return "unknown option '" + text.substr(0, text.find('=')) + "'";
}

// A value written "FILE|-" may be "-", standard output.
bool takesStandardOutput(const OptionRow& row, const char* value) {
    // The row must have an argument text, since strstr reads it; checkValue tests that first.
    return std::strcmp(value, "-") == 0 && std::strstr(row.argument, "|-") != nullptr;
}

bool checkValue(const OptionRow& row, const char* value, std::string& error) {
    // This comes before the test for a leading '-', which would otherwise refuse "-" for --events.
    // For an option without a value there is no text to look at, so value must not be read.
    if (!row.argument || takesStandardOutput(row, value)) return true;
    // "--port --batch" would otherwise take "--batch" as a port's name.
    if (value[0] == '\0' || value[0] == '-') {
        // A file whose name really starts with '-' can still be given with a directory in front,
        // as "./-x".
        error = "option '" + shownName(row) + "' needs a " + row.argument + ", not '" + value + "'";
        return false;
    }
    return true;
}

// What a station cannot take: it answers each unit itself, keeps a log, a
// report and an event stream per attempt, and lists nothing.
bool checkStation(const Options& options, std::string& error) {
    // This runs for every command line, with or without --station. A count of 0 means the option
    // was not given, and -1 that its text was not a whole number from 1.
    if (options.maxUnits < 0) {
        error = "option '--max-units' needs a whole number of units from 1";
        return false;
    }
    if (!options.webTokenPath.empty() && options.webAddress.empty()) {
        error = "option '--web-token' is the token of '--web'";
        return false;
    }
    if (!options.station) {
        if (options.maxUnits > 0) error = "option '--max-units' counts the units of '--station'";
        if (!options.webAddress.empty()) error = "option '--web' serves the page of '--station'";
        else if (options.again) error = "option '--again' is for '--station'";
        // The result must be false exactly when one of the messages above was set. With both
        // --max-units and --web the later message replaces the earlier one, so the user reads
        // about --web.
        return options.maxUnits == 0 && options.webAddress.empty() && !options.again;
    }
    const struct {
        bool given;
        const char* name;
    } excluded[] = {{options.info, "--info"},     {options.no, "--no"},          {options.listPorts, "--list-ports"},
                    {!options.logPath.empty(), "--log"}, {!options.reportPath.empty(), "--report"},
                    {options.verbose, "--verbose"},   {!options.historySerial.empty(), "--history"},
                    {!options.eventsPath.empty(), "--events"}, {options.exportCsv, "--export-csv"},
                    {options.stationWorker, "--station-worker"}};
    // The first excluded option in the array's order is the one named, whatever the order on the
    // command line. --yes and --batch are not in the array and may accompany --station.
    for (const auto& option : excluded) {
        if (!option.given) continue;
        error = std::string("option '--station' cannot be combined with '") + option.name + "'";
        return false;
    }
    return true;
}

// The export reads the ledger and does nothing else.
bool checkExport(const Options& options, std::string& error) {
    // The tests form one chain, so a single message is set and the last branch is reached only
    // when none applies. The date is examined only once --export-csv is known to be present.
    if (!options.since.empty() && !options.exportCsv)
        error = "option '--since' chooses the attempts of '--export-csv'";
    else if (!options.since.empty() && !isSinceDate(options.since))
        error = "option '--since' needs a day as YYYY-MM-DD, not '" + options.since + "'";
    else if (options.exportCsv && options.recordsPath.empty())
        error = "option '--export-csv' reads the ledger: give it with '--records FILE'";
    else if (options.exportCsv && !options.historySerial.empty())
        error = "options '--export-csv' and '--history' exclude each other";
    else
        return true;
    return false;
}

// "http://127.0.0.1:8443" -> "127.0.0.1"; "" when the URL has no host.
std::string urlHost(const std::string& url, size_t schemeLength) {
    const std::string rest = url.substr(schemeLength);
    if (!rest.empty() && rest[0] == '[') return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find_first_of(":/?#"));
}

// Plain HTTP would show the token and the ledger to the network: only to
// this computer.
bool loopbackHost(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.compare(0, 4, "127.") == 0;
}

// The fleet is sent the ledger, so it needs one; the other fleet options
// belong to --fleet. The token's and the CA's files are read by the sender.
bool checkFleet(const Options& options, std::string& error) {
    std::string refusal;
    const std::string https = "https://", http = "http://";
    if (options.fleetUrl.empty()) {
        if (!options.fleetTokenPath.empty()) refusal = "option '--fleet-token' is the token of '--fleet'";
        else if (!options.fleetCaPath.empty()) refusal = "option '--fleet-ca' is for the server of '--fleet'";
        else if (options.fleetRequired) refusal = "option '--fleet-required' is for '--fleet'";
    } else {
        const bool secure = options.fleetUrl.compare(0, https.size(), https) == 0;
        const bool plain = options.fleetUrl.compare(0, http.size(), http) == 0;
        const std::string host = urlHost(options.fleetUrl, secure ? https.size() : http.size());
        if ((!secure && !plain) || host.empty() || host == "[")
            refusal = "option '--fleet' needs a URL such as https://HOST:PORT, not '" + options.fleetUrl + "'";
        else if (plain && !loopbackHost(host))
            refusal = "option '--fleet' beyond the loopback address needs https://, not '" + options.fleetUrl + "'";
        else if (options.recordsPath.empty())
            refusal = "option '--fleet' sends the ledger: give it with '--records FILE'";
        else if (options.fleetTokenPath.empty())
            refusal = "option '--fleet' needs the station's token: give it with '--fleet-token FILE'";
    }
    if (refusal.empty()) return true;
    error = refusal;
    return false;
}

bool checkCombination(const Options& options, std::string& error) {
    if (!checkStation(options, error)) return false;
    if (!checkFleet(options, error)) return false;
    if (options.stationWorker && (!options.batch || options.yes || options.no || options.info)) {
        error = "option '--station-worker' takes its answers from the station: give it with '--batch' alone";
        return false;
    }
    if (options.yes && options.no) {
        error = "options '--yes' and '--no' exclude each other";
        return false;
    }
    if (options.verify && options.noVerify) {
        error = "options '--verify' and '--no-verify' exclude each other";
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
    if (!checkExport(options, error)) return false;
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
        // With a null flag pointer getopt_long returns the last field, so "--port" and "-p" both
        // arrive as 'p' and share the code below.
        longOptions.push_back({row.name, row.argument ? required_argument : no_argument, nullptr, row.shortName});
        shortOptions += row.shortName;
        // A colon after a letter tells getopt that it takes a value. The first rows give
        // ":p:Lynbc".
        if (row.argument) shortOptions += ':';
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    size_t given[OPTION_COUNT] = {};
    // Keeps getopt from printing messages of its own; the caller gets the text in error instead.
    opterr = 0;
    optind = 0;   // 0 starts getopt afresh, also after an earlier parse
    for (;;) {
        int key = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (key == -1) break;
        if (key == '?' || key == ':') {
            error = refusedOption(optopt, argv[optind - 1]);
            return false;
        }
        // After the test above the key is the short name of a table row, so the lookup cannot give
        // nullptr.
        const OptionRow& row = *rowForShortName(key);
        if (++given[&row - OPTION_TABLE] > 1 && !row.repeatable) {
            error = "option '" + shownName(row) + "' given twice";
            return false;
        }
        // The value is checked before it is applied, so a refused one never reaches the record.
        if (!checkValue(row, optarg, error)) return false;
        row.apply(options, optarg);
    }
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    // Reached with --help and --version as well, so a conflicting combination is refused even
    // then.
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
    // The left-hand texts are collected first because the column depends on the longest of them.
    std::vector<std::string> heads;
    size_t width = 0;
    for (const OptionRow& row : OPTION_TABLE) {
        std::string head = std::string("  -") + row.shortName + ", --" + row.name;
        if (row.argument) head += std::string(" ") + row.argument;
        width = head.size() > width ? head.size() : width;
        heads.push_back(head);
    }
    // Two spaces separate the longest head from its help. That head is "  -s, --since YYYY-MM-DD"
    // with 24 characters, so help starts after 26, and "  -y, --yes" with 11 is followed by 15
    // spaces.
    const size_t column = width + 2;
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        text += heads[i] + std::string(column - heads[i].size(), ' ');
        text += alignedHelp(OPTION_TABLE[i].help, column) + "\n";
    }
    // One-digit codes get one more space in front than two-digit ones, so that the numbers line up
    // on the right.
    text += "\nExit codes:\n";
    for (const ExitCodeMeaning& exit : EXIT_CODE_MEANINGS)
        text += (exit.code < 10 ? "   " : "  ") + std::to_string(exit.code) + "  " + exit.meaning + "\n";
    text += "Without --batch a fatal error stays on screen and the program waits, halted,\nuntil it is closed.\n";
    return text;
}

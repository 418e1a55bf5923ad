/*
 * Turns argv into a FleetOptions and writes the help from the same rows. A row of the option table
 * holds a name, the placeholder of its value and a small function that stores it;
 * parseFleetOptions gives getopt_long the rows' indexes as keys, so a key leads back to its row
 * for storing, for spotting repeats and for error texts. Once the scan is through,
 * checkCombination judges the options together. fleetAddressRule is a separate step, for a caller
 * that knows whether the address is a loopback one.
 */
#include "fleet/fleet_options.h"

#include <getopt.h>

#include <vector>

namespace {

struct OptionRow {
    const char* name;
    const char* argument;   // nullptr: the option takes no value
    const char* help;
    // Gets getopt_long's optarg, which is null for a row without an argument, so such a row must
    // not read it.
    void (*apply)(FleetOptions& options, const char* value);
};

// A row's index is its getopt_long key, so the indexes must stay below ':' (58) and '?' (63),
// which the parser takes as trouble. The first row must be one that takes a value: a valueless
// option written with '=value' comes back as '?' with its key in optopt, and a key of 0 there
// would pass for an unknown option.
const OptionRow OPTION_TABLE[] = {
    {"db", "CONNINFO", "the database: a libpq connection string or URI (postgresql:///zr48)",
     [](FleetOptions& o, const char* v) { o.database = v; }},
    {"listen", "[HOST:]PORT", "serve ingest, the read API and the page there (HOST 127.0.0.1 when left out)",
     [](FleetOptions& o, const char* v) { o.listen = v; }},
    {"tls-cert", "PEM", "serve HTTPS with this certificate (and its chain); needed beyond the loopback",
     [](FleetOptions& o, const char* v) { o.tlsCert = v; }},
    {"tls-key", "PEM", "the certificate's private key", [](FleetOptions& o, const char* v) { o.tlsKey = v; }},
    {"viewer-token", "FILE", "the page and the read API ask for the token on FILE's first line;\n"
                             "needed beyond the loopback",
     [](FleetOptions& o, const char* v) { o.viewerTokenPath = v; }},
    {"mes-url", "URL", "send every ended attempt to the MES at URL", [](FleetOptions& o, const char* v) { o.mesUrl = v; }},
    {"mes-token", "FILE", "with --mes-url: the MES's bearer token, FILE's first line",
     [](FleetOptions& o, const char* v) { o.mesTokenPath = v; }},
    {"add-station", "NAME", "add a station and print its new token (only its hash is kept), then exit",
     [](FleetOptions& o, const char* v) { o.addStation = v; }},
    {"remove-station", "NAME", "revoke the station's token, then exit",
     [](FleetOptions& o, const char* v) { o.removeStation = v; }},
    {"list-stations", nullptr, "list the stations and when each was last heard from, then exit",
     [](FleetOptions& o, const char*) { o.listStations = true; }},
    {"help", nullptr, "show this help, then exit", [](FleetOptions& o, const char*) { o.help = true; }},
    {"version", nullptr, "show the program's version, then exit", [](FleetOptions& o, const char*) { o.version = true; }},
};
constexpr int OPTION_COUNT = int(sizeof OPTION_TABLE / sizeof OPTION_TABLE[0]);

std::string shown(const OptionRow& row) { return std::string("--") + row.name; }

// A key that is a row's index means a known option with a wrong value: missing when the row has an
// argument, unwanted when it has none. Other keys, -1 or the letter of a short option such as 'x'
// (120), get the unknown text.
std::string refused(int key, const char* written) {
    if (key >= 0 && key < OPTION_COUNT) {
        const OptionRow& row = OPTION_TABLE[key];
        return row.argument ? "option '" + shown(row) + "' needs a " + row.argument
                            : "option '" + shown(row) + "' takes no value";
    }
    const std::string text = written ? written : "";
    // Leaves the value out: '--foo=bar' is named as '--foo'. Without a '=' find gives npos and the
    // text stays whole.
    return "unknown option '" + text.substr(0, text.find('=')) + "'";
}

// The first rule broken gives the error line, so their order decides which message is seen. The
// last rule can test one option of each pair, since the rules above it have already refused a
// certificate without its key and a MES token without its URL.
bool checkCombination(const FleetOptions& o, std::string& error) {
    const int commands = !o.addStation.empty() + !o.removeStation.empty() + o.listStations;
    // Comes before the rules, so that '--help' alone is not refused for want of '--listen'.
    if (o.help || o.version) return true;
    if (commands > 1)
        error = "options '--add-station', '--remove-station' and '--list-stations' exclude each other";
    else if (commands == 1 && !o.listen.empty())
        error = "option '--listen' serves; a station command only changes the database and exits";
    else if (commands == 0 && o.listen.empty())
        error = "give '--listen [HOST:]PORT' to serve, or a station command";
    else if (o.tlsCert.empty() != o.tlsKey.empty())
        error = "options '--tls-cert' and '--tls-key' go together";
    else if (!o.mesTokenPath.empty() && o.mesUrl.empty())
        error = "option '--mes-token' is the MES's: give it with '--mes-url URL'";
    else if (commands == 1 && (!o.tlsCert.empty() || !o.viewerTokenPath.empty() || !o.mesUrl.empty()))
        error = "a station command takes only '--db'";
    else
        return true;
    return false;
}

}  // namespace

bool parseFleetOptions(int argc, char* argv[], FleetOptions& options, std::string& error) {
    std::vector<option> longOptions;
    for (int i = 0; i < OPTION_COUNT; ++i)
        longOptions.push_back({OPTION_TABLE[i].name, OPTION_TABLE[i].argument ? required_argument : no_argument,
                               nullptr, i});
    // getopt_long knows the end of the table by this empty row.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    bool given[OPTION_COUNT] = {};
    // Keeps getopt_long from printing messages of its own; the caller gets the line in `error`.
    opterr = 0;
    // With 0 instead of 1 glibc starts its scan afresh, so a second call does not go on where an
    // earlier one ended.
    optind = 0;
    for (;;) {
        // The leading ':' makes a missing value come back as ':' instead of '?'. That tells '--db'
        // without a value, whose optopt is 0 as its row's index, from an unknown option, whose
        // optopt is 0 too.
        const int key = getopt_long(argc, argv, ":", longOptions.data(), nullptr);
        if (key == -1) break;
        // A known option's trouble comes with its row in optopt; an unknown one with 0 and '?'.
        if (key == ':' || (key == '?' && optopt != 0)) {
            error = refused(optopt, argv[optind - 1]);
            return false;
        }
        if (key == '?') {
            error = refused(-1, argv[optind - 1]);
            return false;
        }
        // A repeat is refused; otherwise the later value would silently replace the first.
        if (given[key]) {
            error = "option '" + shown(OPTION_TABLE[key]) + "' given twice";
            return false;
        }
        given[key] = true;
        OPTION_TABLE[key].apply(options, optarg);
    }
    // glibc moves plain words behind the options, so what stands from optind on belongs to no
    // option.
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    return checkCombination(options, error);
}

std::string fleetHelpText() {
    std::string text =
        "Usage: zr48-fleet --db CONNINFO --listen [HOST:]PORT [--tls-cert PEM --tls-key PEM]\n"
        "                  [--viewer-token FILE] [--mes-url URL [--mes-token FILE]]\n"
        "       zr48-fleet --db CONNINFO --add-station NAME | --remove-station NAME | --list-stations\n"
        "The factory's record of every station: takes in the stations' ledger lines\n"
        "(POST /api/ingest, each station with its token), answers whether a unit passed\n"
        "with a package anywhere, serves the factory's page and read API, and forwards\n"
        "every ended attempt to the MES. The schema is made and brought up to date at start.\n\n"
        "Options:\n";
    std::vector<std::string> heads;
    // The widest head sets the column: '  --remove-station NAME' has 23 characters, so the help
    // texts start after 25.
    size_t width = 0;
    for (const OptionRow& row : OPTION_TABLE) {
        std::string head = "  " + shown(row) + (row.argument ? std::string(" ") + row.argument : "");
        width = std::max(width, head.size());
        heads.push_back(head);
    }
    for (int i = 0; i < OPTION_COUNT; ++i) {
        text += heads[size_t(i)] + std::string(width + 2 - heads[size_t(i)].size(), ' ');
        // A line break inside a help text is followed by the same indent, so its next line stands
        // under the first.
        for (const char* c = OPTION_TABLE[i].help; *c; ++c) text += *c == '\n' ? "\n" + std::string(width + 2, ' ') : std::string(1, *c);
        text += "\n";
    }
    text += "\nExit codes:\n"
            "   0  served until SIGTERM or SIGINT, or the station command was done\n"
            "   1  the database refused the work or could not be reached; the station is unknown or exists\n"
            "   2  usage error\n";
    return text;
}

// TLS is asked for first. The key needs no test here, as checkCombination has refused a
// certificate without one.
std::string fleetAddressRule(const FleetOptions& options, bool loopback) {
    if (loopback) return "";
    if (options.tlsCert.empty())
        return "option '--listen' beyond the loopback address needs TLS: give '--tls-cert PEM --tls-key PEM'";
    if (options.viewerTokenPath.empty())
        return "option '--listen' beyond the loopback address needs '--viewer-token FILE' for the page and the read API";
    return "";
}

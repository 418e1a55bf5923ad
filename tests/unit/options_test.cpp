// The command line as getopt_long reads it, on each system's C library:
// long and short forms, values inline or apart, repeated ports in order,
// and a second reading that starts afresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace {

// Builds an argument vector like the one main gets and hands it to parseOptions. The words come by
// value because the program's name is put in front and because the parser gets pointers to
// non-const characters, which a caller's literals could not supply. The pointers lead into this
// function's own strings, so they are good only until it returns.
bool parse(std::vector<std::string> words, Options& options, std::string& error) {
    words.insert(words.begin(), "zr48-update");
    // The pointers are gathered only after the insertion above, since inserting moves the strings
    // and would leave earlier pointers stale.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    // The closing null stands at argv[argc], as the C library expects, and is not counted: {"-p",
    // "COM3"} gives a count of 3 and four pointers.
    argv.push_back(nullptr);
    return parseOptions(int(words.size()), argv.data(), options, error);
}

// Each row spells its options in another way and lists the fields that must result. In the last
// but one row "-bvy" is three flags in one word, and "-pCOM4" carries its value with no space
// between.
TEST(OptionsParse, LongAndShortFormsGiveTheSameOptions) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> ports;
        bool batch, yes, verbose;
        std::string logPath, reportPath;
    } cases[] = {
        {"long, values apart", {"--port", "COM3", "--port", "COM12", "--batch", "--yes"}, {"COM3", "COM12"}, true,
         true, false, "", ""},
        {"short, values apart", {"-p", "COM3", "-p", "COM12", "-b", "-y"}, {"COM3", "COM12"}, true, true, false, "",
         ""},
        {"values inline", {"--port=/dev/ttyUSB1", "--log=a b.txt", "--report=r.json"}, {"/dev/ttyUSB1"}, false,
         false, false, "a b.txt", "r.json"},
        {"short flags together", {"-bvy", "-pCOM4"}, {"COM4"}, true, true, true, "", ""},
        {"options after a value", {"--log", "run.log", "--verbose"}, {}, false, false, true, "run.log", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        std::string error;
        ASSERT_TRUE(parse(c.words, options, error)) << error;
        EXPECT_EQ(options.ports, c.ports);
        EXPECT_EQ(options.batch, c.batch);
        EXPECT_EQ(options.yes, c.yes);
        EXPECT_EQ(options.verbose, c.verbose);
        EXPECT_EQ(options.logPath, c.logPath);
        EXPECT_EQ(options.reportPath, c.reportPath);
        // Flags that no row gives must stay off, so a letter or long name mapped to the wrong
        // field shows up here.
        EXPECT_FALSE(options.no || options.info || options.help || options.version || options.listPorts);
    }
}

// The first reading is made to fail part way, after "--batch" has been taken, because a reading
// that is broken off is the one that can leave getopt's place in the middle.
TEST(OptionsParse, ASecondReadingStartsAfresh) {
    Options first, second;
    std::string error;
    ASSERT_FALSE(parse({"--batch", "--bogus"}, first, error));
    EXPECT_EQ(error, "unknown option '--bogus'");
    // getopt keeps its place between calls; a stale place would skip or misread these.
    ASSERT_TRUE(parse({"--info", "-p", "COM5"}, second, error)) << error;
    // The refused line had three words with the program's name. A place kept at index 3 would
    // begin the second line at "COM5" and pass over both "--info" and "-p".
    EXPECT_TRUE(second.info);
    EXPECT_EQ(second.ports, std::vector<std::string>{"COM5"});
    // The flag taken before the failure belongs to the first Options alone and must not reach the
    // second through state kept between calls.
    EXPECT_FALSE(second.batch);
}

// The whole message is compared, so a change of wording must be made here too. An unknown option
// is quoted as typed, while a known one is given its long name: "-p" without a value is reported
// as '--port'. "--prot" is no prefix of "--port", so getopt_long's acceptance of shortened long
// names does not let it through.
TEST(OptionsParse, RefusedWordsAreNamedAsWritten) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"--verbose=1"}, "option '--verbose' takes no value"},
        {{"-x"}, "unknown option '-x'"},
        {{"--prot", "COM3"}, "unknown option '--prot'"},
        {{"-p"}, "option '--port' needs a NAME"},
        {{"--no", "--info"}, "option '--info' answers N itself; leave out '--yes' and '--no'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Options options;
        std::string error;
        EXPECT_FALSE(parse(c.words, options, error));
        EXPECT_EQ(error, c.error);
    }
}

// --batch alone still reads the answer at the prompt; the help says so on a
// second line that starts under the first line's text.
TEST(OptionsHelp, BatchTellsWhereTheAnswerComesFrom) {
    const std::string help = helpText();
    const size_t batch = help.find("  -b, --batch");
    ASSERT_NE(batch, std::string::npos) << help;
    const size_t first = help.find("wait for no key", batch);
    const size_t second = help.find('\n', batch) + 1;
    const std::string secondLine = help.substr(second, help.find('\n', second) - second);
    // The column is counted from the start of the option's line, as the text searched for begins
    // with that line's indent. "  -b, --batch" is 13 characters long, so the description starts at
    // column 13 or later, and the second line must have that many blanks before its text.
    const size_t column = first - batch;
    EXPECT_EQ(secondLine.substr(0, column), std::string(column, ' ')) << help;
    EXPECT_EQ(secondLine.substr(column), "without --yes/--no the answer is read from standard input") << help;
}

// "NAME=LABEL": the port, and its slot's name after the first '='.
TEST(OptionsParse, APortMayNameItsSlot) {
    Options options;
    std::string error;
    ASSERT_TRUE(parse({"--station", "--again", "--port", "COM3=Cradle 1", "-p",
                       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0=Cradle=2", "--port", "COM5"},
                      options, error))
        << error;
    EXPECT_TRUE(options.again);
    EXPECT_EQ(options.ports, (std::vector<std::string>{"COM3", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
                                                       "COM5"}));
    // Labels run parallel to the ports, so a port without one still takes an entry, the empty
    // string; leaving it out would shift later labels onto the wrong port. "Cradle=2" keeps its
    // own '=' because only the first one splits.
    EXPECT_EQ(options.portLabels, (std::vector<std::string>{"Cradle 1", "Cradle=2", ""}));
}

// The accepted line comes first: several ports, "--yes" and "--batch" go with a station, though
// "--no" does not. In the refusals '--station' is named first even when typed second, as in the
// "--list-ports" row, and "3x" shows that digits followed by other characters are no number.
TEST(OptionsParse, StationTakesItsOwnOptionsAndRefusesThoseOfASingleRun) {
    Options station;
    std::string error;
    ASSERT_TRUE(parse({"--station", "--port", "COM3", "-p", "COM4", "--max-units", "12", "--yes", "--batch"}, station,
                      error))
        << error;
    EXPECT_TRUE(station.station);
    EXPECT_EQ(station.maxUnits, 12);
    EXPECT_EQ(station.ports, (std::vector<std::string>{"COM3", "COM4"}));

    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"--station", "--info"}, "option '--station' cannot be combined with '--info'"},
        {{"--station", "--no"}, "option '--station' cannot be combined with '--no'"},
        {{"--list-ports", "--station"}, "option '--station' cannot be combined with '--list-ports'"},
        {{"--station", "--log", "a.txt"}, "option '--station' cannot be combined with '--log'"},
        {{"--station", "--report", "r.json"}, "option '--station' cannot be combined with '--report'"},
        {{"--station", "--events", "-"}, "option '--station' cannot be combined with '--events'"},
        {{"--station", "--records", "l.jsonl", "--export-csv"},
         "option '--station' cannot be combined with '--export-csv'"},
        {{"--station", "--max-units", "0"}, "option '--max-units' needs a whole number of units from 1"},
        {{"--station", "--max-units", "3x"}, "option '--max-units' needs a whole number of units from 1"},
        {{"--max-units", "3"}, "option '--max-units' counts the units of '--station'"},
        {{"--again", "--port", "COM3"}, "option '--again' is for '--station'"},
        {{"--station", "--station-worker"}, "option '--station' cannot be combined with '--station-worker'"},
        {{"--station-worker"}, "option '--station-worker' takes its answers from the station: give it with '--batch' alone"},
        {{"--station-worker", "--batch", "--yes"},
         "option '--station-worker' takes its answers from the station: give it with '--batch' alone"},
    };
    // The error string is shared by all rows, so each refusal must replace the text of the one
    // before, not add to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Options options;
        EXPECT_FALSE(parse(c.words, options, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace

namespace {

// The choice is held in two flags, not one, so that giving neither can be told from giving either.
TEST(OptionsParse, VerifyAndNoVerifyExcludeEachOther) {
    Options verify, noVerify, both;
    std::string error;
    ASSERT_TRUE(parse({"--batch", "--yes", "--verify"}, verify, error)) << error;
    EXPECT_TRUE(verify.verify);
    EXPECT_FALSE(verify.noVerify);
    ASSERT_TRUE(parse({"--station", "--no-verify"}, noVerify, error)) << error;
    EXPECT_TRUE(noVerify.noVerify);
    EXPECT_FALSE(noVerify.verify);
    EXPECT_FALSE(parse({"--verify", "--no-verify"}, both, error));
    EXPECT_EQ(error, "options '--verify' and '--no-verify' exclude each other");
}

}  // namespace

namespace {

// The fleet is sent the ledger over TLS, or in plain HTTP only on this
// computer; its other options belong to --fleet.
TEST(OptionsParse, FleetNeedsLedgerTokenAndSafeUrl) {
    // Each refused row breaks one rule and meets the others, so its message does not depend on the
    // order of the checks: the row without a token does name a ledger. A host name is refused over
    // plain HTTP like an outside address, and the IPv6 loopback stands in brackets to keep its
    // colons apart from the port's.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string error;   // "": taken
    } cases[] = {
        {.name = "https with all",
         .words = {"--station", "--records", "l", "--fleet", "https://fleet.example:8443", "--fleet-token", "t",
                   "--fleet-ca", "ca.pem", "--fleet-required"},
         .error = ""},
        {.name = "http to 127.0.0.1", .words = {"--records", "l", "--fleet", "http://127.0.0.1:80", "--fleet-token", "t"},
         .error = ""},
        {.name = "http to [::1]", .words = {"--records", "l", "--fleet", "http://[::1]:8080", "--fleet-token", "t"},
         .error = ""},
        {.name = "http beyond loopback",
         .words = {"--records", "l", "--fleet", "http://10.0.0.5:8080", "--fleet-token", "t"},
         .error = "option '--fleet' beyond the loopback address needs https://, not 'http://10.0.0.5:8080'"},
        {.name = "http to a name",
         .words = {"--records", "l", "--fleet", "http://fleet:8080", "--fleet-token", "t"},
         .error = "option '--fleet' beyond the loopback address needs https://, not 'http://fleet:8080'"},
        {.name = "no scheme", .words = {"--records", "l", "--fleet", "fleet:8443", "--fleet-token", "t"},
         .error = "option '--fleet' needs a URL such as https://HOST:PORT, not 'fleet:8443'"},
        {.name = "no host", .words = {"--records", "l", "--fleet", "https://:8443", "--fleet-token", "t"},
         .error = "option '--fleet' needs a URL such as https://HOST:PORT, not 'https://:8443'"},
        {.name = "no ledger", .words = {"--station", "--fleet", "https://fleet:8443", "--fleet-token", "t"},
         .error = "option '--fleet' sends the ledger: give it with '--records FILE'"},
        {.name = "no token", .words = {"--station", "--records", "l", "--fleet", "https://fleet:8443"},
         .error = "option '--fleet' needs the station's token: give it with '--fleet-token FILE'"},
        {.name = "token alone", .words = {"--station", "--fleet-token", "t"},
         .error = "option '--fleet-token' is the token of '--fleet'"},
        {.name = "CA alone", .words = {"--station", "--fleet-ca", "ca.pem"},
         .error = "option '--fleet-ca' is for the server of '--fleet'"},
        {.name = "required alone", .words = {"--station", "--fleet-required"},
         .error = "option '--fleet-required' is for '--fleet'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        std::string error;
        // The expected message also tells the expected result: an empty one means the line is
        // taken, and the error must then still be empty.
        EXPECT_EQ(parse(c.words, options, error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
    Options options;
    std::string error;
    // Reads the first row again to check the stored values, which the loop leaves unchecked, so
    // the row with all fleet options must stay first in the table.
    ASSERT_TRUE(parse(cases[0].words, options, error)) << error;
    EXPECT_EQ(options.fleetUrl, "https://fleet.example:8443");
    EXPECT_EQ(options.fleetTokenPath, "t");
    EXPECT_EQ(options.fleetCaPath, "ca.pem");
    EXPECT_TRUE(options.fleetRequired);
}

}  // namespace

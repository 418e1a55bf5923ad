// Every option of the program's option table is in --help, in the manual
// page and in the usage page's option table, with its short name, and the
// two documents name no option the program lacks; and the check finds an
// option left out of any of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "docs/doc_pages.h"
#include "harness/process.h"

namespace {

std::string sourceFile(const std::string& path) { return fileText(std::string(ZR48_SOURCE_DIR) + "/" + path); }

std::string helpOf(const char* program) {
    std::string output;
    ProcessOptions options;
    options.arguments = {"--help"};
    EXPECT_EQ(runToEnd(program, options, output, 10000), 0) << output;
    return output;
}

std::string helpOfTheProgram() { return helpOf(ZR48_UPDATE_BIN); }

// The lines of --help that show an option: "  -p, --port NAME ...".
size_t helpOptionLines(const std::string& help) {
    static const std::regex optionLine("(^|\n)  -[A-Za-z], --[a-z]");
    return size_t(std::distance(std::sregex_iterator(help.begin(), help.end(), optionLine), std::sregex_iterator()));
}

// `text` with `from` replaced once by `to`; the test fails when `from` is not in it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(OptionDocuments, EveryOptionOfTheTableIsInTheHelpTheManualPageAndTheUsagePage) {
    const std::vector<TableOption> table = optionTableRows(sourceFile("app/options.cpp"));
    const std::string help = helpOfTheProgram();
    // --help is made from the table: a reading of the table that missed a row shows here.
    EXPECT_EQ(table.size(), helpOptionLines(help)) << help;
    const std::vector<std::string> problems = optionProblems(
        table, help, sourceFile("packaging/debian/zr48-update.1.in"), sourceFile("docs/usage.md"));
    EXPECT_TRUE(problems.empty()) << asLines(problems);
}

TEST(OptionDocuments, AnOptionLeftOutOrNamedWronglyIsFound) {
    const std::vector<TableOption> table = optionTableRows(sourceFile("app/options.cpp"));
    const std::string help = helpOfTheProgram();
    const std::string man = sourceFile("packaging/debian/zr48-update.1.in");
    const std::string usage = sourceFile("docs/usage.md");
    const struct {
        const char* name;
        std::vector<TableOption> table;
        std::string help, man, usage;
        const char* problem;
    } cases[] = {
        {"an option the program gained but nobody documented", [&] {
             std::vector<TableOption> more = table;
             more.push_back({"colour", 'C'});
             return more;
         }(),
         help, man, usage, "--help has no line \"  -C, --colour\""},
        {"the manual page without --max-units", table, help,
         replaced(man, ".BR \\-M \", \" \\-\\-max\\-units \" \\fIn\\fR\"", ".B \\-M"), usage,
         "the manual page does not document --max-units"},
        {"the usage page without --station", table, help, man,
         replaced(usage, "| `-S`, `--station` |", "| `-S` |"),
         "the usage page's option table does not document --station"},
        {"the usage page's --report-dir under the short name of --report", table, help, man,
         replaced(usage, "| `-D`, `--report-dir DIR` |", "| `-r`, `--report-dir DIR` |"),
         "the usage page's option table names --report-dir without -D"},
        {"--report-dir taken for --report in the manual page", table, help,
         replaced(man, ".BR \\-r \", \" \\-\\-report \" \\fIfile\\fR\"", ".BR \\-r \", \" \\-\\-reporting"),
         usage, "the manual page documents --reporting, which the program does not have"},
        {"an option the usage page documents but the program lacks", table, help, man,
         replaced(usage, "| `-v`, `--verbose` |", "| `-v`, `--verbose` / `-q`, `--quiet` |"),
         "the usage page's option table documents --quiet, which the program does not have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> problems = optionProblems(c.table, c.help, c.man, c.usage);
        ASSERT_FALSE(problems.empty());
        bool found = false;
        for (const std::string& problem : problems) found = found || problem.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << asLines(problems);
    }
}

#ifdef ZR48_FLEET_BIN
// zr48-fleet has long names only: each option of its --help is in its manual
// page and in the fleet page's option table, and those name no other.
TEST(OptionDocuments, EveryOptionOfTheFleetServersHelpIsInItsManualPageAndTheFleetPage) {
    const std::string help = helpOf(ZR48_FLEET_BIN);
    const std::vector<TableOption> options = longHelpOptions(help);
    // Those the server cannot go without: a --help read wrongly shows here.
    for (const char* name : {"db", "listen", "tls-cert", "add-station", "remove-station", "list-stations"})
        EXPECT_TRUE(std::any_of(options.begin(), options.end(), [&](const TableOption& o) { return o.name == name; }))
            << name << "\n" << help;
    const std::vector<std::string> problems =
        optionProblems(options, help, sourceFile("packaging/debian/zr48-fleet.1.in"), sourceFile("docs/fleet.md"),
                       "the fleet page");
    EXPECT_TRUE(problems.empty()) << asLines(problems);
}

TEST(OptionDocuments, AFleetOptionLeftOutOrNotInTheServerIsFound) {
    const std::string help = helpOf(ZR48_FLEET_BIN);
    const std::vector<TableOption> options = longHelpOptions(help);
    const std::string man = sourceFile("packaging/debian/zr48-fleet.1.in");
    const std::string page = sourceFile("docs/fleet.md");
    const struct {
        const char* name;
        std::string man, page;
        const char* problem;
    } cases[] = {
        {"the manual page without --mes-token", replaced(man, ".BR \\-\\-mes\\-token \" \\fIfile\\fR\"", ".B mes"),
         page, "the manual page does not document --mes-token"},
        {"the fleet page without --list-stations", man, replaced(page, "| `--list-stations` |", "| list |"),
         "the fleet page's option table does not document --list-stations"},
        {"the fleet page with an option the server lacks", man,
         replaced(page, "| `--listen [HOST:]PORT` |", "| `--listen [HOST:]PORT` / `--port N` |"),
         "the fleet page's option table documents --port, which the program does not have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> problems = optionProblems(options, help, c.man, c.page, "the fleet page");
        bool found = false;
        for (const std::string& problem : problems) found = found || problem.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << asLines(problems);
    }
}
#endif

}  // namespace

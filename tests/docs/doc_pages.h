// Reading the project's Markdown pages as GitHub shows them: their headings'
// anchors and their links, and the checks of both; the options of the
// program's option table and where each is documented.
#pragma once
#include <string>
#include <vector>

struct PageLink {
    int line;
    std::string target;  // as written: "records.md#the-ledger", "#options"
};

// GitHub's anchor of a heading's text: inline marks dropped, lower case,
// punctuation but '-' and '_' dropped, each blank a '-'.
std::string headingAnchor(const std::string& headingText);
// Every anchor of a page, in order, the second of a name given "-1", the
// third "-2", as GitHub numbers them.
std::vector<std::string> pageAnchors(const std::string& page);
// The links of a page outside code blocks and code spans.
std::vector<PageLink> pageLinks(const std::string& page);

// What is wrong with the links of the pages (paths relative to root): a link
// to a file that does not exist, to an anchor its page does not have, or one
// written absolute where a relative link belongs. One line per fault, naming
// the page and line.
std::vector<std::string> linkProblems(const std::string& root, const std::vector<std::string>& pages);

struct TableOption {
    std::string name;  // "report-dir"
    char shortName;    // 'D'; '\0' for an option with a long name only
};

// The rows of OPTION_TABLE in the source of app/options.cpp.
std::vector<TableOption> optionTableRows(const std::string& optionsSource);
// The options of a --help that shows long names only, one a line: "  --db CONNINFO ...".
std::vector<TableOption> longHelpOptions(const std::string& helpText);

// Where the documents of the options fall short: an option of the table that
// --help, the manual page (its roff source) or the option table of the usage
// page (the "## Options" of a page, `pageName` in the messages) leaves out or
// names without its short name, and an option that the manual page or the
// usage page documents but the table does not have.
std::vector<std::string> optionProblems(const std::vector<TableOption>& table, const std::string& helpText,
                                        const std::string& manSource, const std::string& usagePage,
                                        const std::string& pageName = "the usage page");

std::string fileText(const std::string& path);
// Lines one under the other, for a failure message.
std::string asLines(const std::vector<std::string>& lines);

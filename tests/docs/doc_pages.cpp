#include "docs/doc_pages.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A text shorter than the prefix compares unequal, so short and empty lines need no length check
// first.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// '\r' counts as blank because fileText reads in binary, which leaves one at the end of each line
// of a CRLF page.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// The lines of a page that Markdown reads as text: fenced blocks and
// indented blocks (four blanks after a blank line) are code, and so left out
// as empty lines, keeping the line numbers.
std::vector<std::string> proseLines(const std::string& page) {
    std::vector<std::string> lines = linesOf(page);
    // afterBlank starts true, so an indented first line of a page is code as well.
    bool fenced = false, indented = false, afterBlank = true;
    for (std::string& line : lines) {
        const bool fence = startsWith(line, "```") || startsWith(line, "~~~");
        if (fenced || fence) {
            // Flips on a fence line and stays as it is on the lines between, so the closing fence
            // is itself cleared and the line after it is read as text again.
            fenced = fenced != fence;
            line.clear();
            continue;
        }
        if (blank(line)) {
            afterBlank = true;
            continue;
        }
        // Four blanks open a code block only after a blank line; straight after text they merely
        // continue the paragraph. Once open, the block lasts while lines stay indented, and a
        // blank line inside it leaves indented untouched.
        indented = (startsWith(line, "    ") || startsWith(line, "\t")) && (afterBlank || indented);
        afterBlank = false;
        if (indented) line.clear();
    }
    return lines;
}

// A line without its code spans (`...`), which hold no links.
std::string withoutCodeSpans(const std::string& line) {
    static const std::regex span("`[^`]*`");
    return std::regex_replace(line, span, "");
}

// The text a heading line shows, or "" for a line that is no heading.
std::string headingText(const std::string& line) {
    // The lazy group leaves trailing blanks and closing marks to the rest of the pattern, so "##
    // Fields ##" gives "Fields". A blank must follow the opening marks, which makes "#no heading"
    // plain text.
    static const std::regex heading("^ {0,3}#{1,6}[ \t]+(.*?)[ \t]*#*[ \t]*$");
    std::smatch match;
    return std::regex_match(line, match, heading) ? match[1].str() : "";
}

// True when the target begins with a scheme such as "https:" or "mailto:". A '/' cannot be part of
// the scheme, so a relative path stays internal even with a colon further on.
bool isExternal(const std::string& target) {
    static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
    return std::regex_search(target, scheme);
}

// Keeps the trailing slash, so a relative target can be appended directly: "docs/a.md" gives
// "docs/", and "README.md" gives "".
std::string pageDirectory(const std::string& page) {
    const size_t slash = page.rfind('/');
    return slash == std::string::npos ? "" : page.substr(0, slash + 1);
}

// The form the option tables write an option in: `--name` or `--name VALUE`.
bool namesLongOption(const std::string& text, const std::string& name) {
    const std::string written = "--" + name;
    // A rejected hit does not end the search, since the name may follow a longer one: for "report"
    // in "--report-dir, --report" the first hit fails on the '-' after it and the second one
    // counts.
    for (size_t at = text.find(written); at != std::string::npos; at = text.find(written, at + 1)) {
        const bool startOk = at == 0 || (text[at - 1] != '-' && !std::isalnum(static_cast<unsigned char>(text[at - 1])));
        const size_t end = at + written.size();
        const bool endOk = end == text.size() || (text[end] != '-' && !std::isalnum(static_cast<unsigned char>(text[end])));
        if (startOk && endOk) return true;
    }
    return false;
}

// The long options a text names: "--name" not inside a longer word.
std::vector<std::string> longOptionsIn(const std::string& text) {
    // The first group consumes the character before the dashes, which keeps "a--b" from matching;
    // the name itself is the second group.
    static const std::regex option("(^|[^A-Za-z0-9-])--([a-z0-9][a-z0-9-]*)");
    std::vector<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) names.push_back((*it)[2]);
    return names;
}

// The manual page's source as it reads: "\-" is a hyphen.
std::string manText(const std::string& manSource) {
    std::string text = manSource;
    // Each replacement removes a backslash and adds none, so resuming at the same position cannot
    // loop: "\-\-port" becomes "--port".
    for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.replace(at, 2, "-");
    return text;
}

// The lines that head an option's entry in the manual page: ".BR -p ..." after ".TP" in OPTIONS.
std::vector<std::string> manOptionLines(const std::string& manSource) {
    std::vector<std::string> entries;
    bool inOptions = false, afterTp = false;
    for (const std::string& line : linesOf(manText(manSource))) {
        if (startsWith(line, ".SH")) inOptions = line == ".SH OPTIONS";
        if (inOptions && afterTp) entries.push_back(line);
        // Set after the test above, so that afterTp always speaks of the previous line; set
        // earlier, it would collect the ".TP" lines instead of the entries under them.
        afterTp = line == ".TP";
    }
    return entries;
}

// The rows of the usage page's option table: the lines starting "| `-" under "## Options".
std::vector<std::string> usageOptionRows(const std::string& usagePage) {
    std::vector<std::string> rows;
    bool inOptions = false;
    for (const std::string& line : linesOf(usagePage)) {
        // The blank in "## " matters: a "### " heading does not match and leaves the section open,
        // while the next second-level heading closes it.
        if (startsWith(line, "## ")) inOptions = line == "## Options";
        if (inOptions && startsWith(line, "| `-")) rows.push_back(line);
    }
    return rows;
}

// The first cell of a table row.
std::string firstCell(const std::string& row) {
    // The search starts past the row's opening bar. Without a second bar, end is npos and the
    // whole row is returned.
    const size_t end = row.find(" |", 1);
    return row.substr(0, end);
}

// The entry of an option: the first line that names it, or "".
std::string entryFor(const std::vector<std::string>& entries, const std::string& name, bool firstCellOnly) {
    for (const std::string& entry : entries)
        if (namesLongOption(firstCellOnly ? firstCell(entry) : entry, name)) return entry;
    return "";
}

// The characters on both sides decide. For 'd', the "-d" in "--report-dir" is refused because a
// letter follows, and for 'p' the one in "--port" because a dash precedes it.
bool namesShortOption(const std::string& entry, char shortName) {
    const std::string written = std::string("-") + shortName;
    for (size_t at = entry.find(written); at != std::string::npos; at = entry.find(written, at + 1)) {
        const bool startOk = at == 0 || entry[at - 1] != '-';
        const size_t end = at + 2;
        const bool endOk = end == entry.size() || !std::isalnum(static_cast<unsigned char>(entry[end]));
        if (startOk && endOk) return true;
    }
    return false;
}

}  // namespace

// A path that cannot be opened gives "", the same as an empty file.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string asLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string headingAnchor(const std::string& headingText) {
    static const std::regex link("!?\\[([^\\]]*)\\]\\([^)]*\\)");
    // Links must shrink to their text before the loop below, which drops brackets but keeps
    // letters: "[workers](station.md#workers)" would otherwise add the target's letters to the
    // anchor.
    std::string text = std::regex_replace(headingText, link, "$1");
    std::string anchor;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to UTF-8 characters such as "ö" and are kept. Dropped
        // punctuation leaves its blanks behind, so "Phase-1 / Phase-2" becomes "phase-1--phase-2"
        // with two dashes.
        if (std::isalnum(byte) || c == '-' || c == '_' || byte >= 0x80)
            anchor += char(std::tolower(byte));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

std::vector<std::string> pageAnchors(const std::string& page) {
    std::vector<std::string> anchors;
    std::map<std::string, int> seen;
    for (const std::string& line : proseLines(page)) {
        const std::string text = headingText(line);
        if (text.empty()) continue;
        const std::string anchor = headingAnchor(text);
        // Counted by anchor, not by heading text, so headings that differ only in case or
        // punctuation share one count. The value before the increment is used: 0 for the first,
        // which gets no suffix.
        const int count = seen[anchor]++;
        anchors.push_back(count == 0 ? anchor : anchor + "-" + std::to_string(count));
    }
    return anchors;
}

std::vector<PageLink> pageLinks(const std::string& page) {
    // Starts at the "](" between text and target, so images match too. Angle brackets and a quoted
    // title are matched but stay out of the captured target.
    static const std::regex link("\\]\\(<?([^)\\s>]*)>?(?:\\s+\"[^\"]*\")?\\)");
    std::vector<PageLink> links;
    const std::vector<std::string> lines = proseLines(page);
    for (size_t i = 0; i < lines.size(); ++i) {
        // A named copy, because the iterators below point into it for the whole loop.
        const std::string line = withoutCodeSpans(lines[i]);
        for (std::sregex_iterator it(line.begin(), line.end(), link), end; it != end; ++it)
            links.push_back({int(i + 1), (*it)[1]});
    }
    return links;
}

// Each link adds one problem at most: the first check that fails reports it and moves on to the
// next link.
std::vector<std::string> linkProblems(const std::string& root, const std::vector<std::string>& pages) {
    std::vector<std::string> problems;
    for (const std::string& page : pages) {
        for (const PageLink& link : pageLinks(fileText(root + "/" + page))) {
            const std::string where = page + ":" + std::to_string(link.line) + ": link to \"" + link.target + "\": ";
            // Comes first because a web address has no file under root to look for.
            if (isExternal(link.target)) {
                // A page of this project is linked by its path, which holds in every checkout and fork.
                if (link.target.find(".md") != std::string::npos) problems.push_back(where + "not relative");
                continue;
            }
            if (link.target.empty() || startsWith(link.target, "/")) {
                problems.push_back(where + "not relative");
                continue;
            }
            const size_t hash = link.target.find('#');
            const std::string file = link.target.substr(0, hash);
            // A bare "#anchor" has no file part and means the page itself. Otherwise the path is
            // taken from the page's folder and folded: "../README.md" on "docs/a.md" becomes
            // "README.md", which is also how problems name it.
            const std::string target = file.empty() ? page : std::filesystem::path(pageDirectory(page) + file).lexically_normal().string();
            // Folders count as existing, so a link to "../docs/" passes.
            if (!std::filesystem::exists(root + "/" + target)) {
                problems.push_back(where + "no file " + target);
                continue;
            }
            if (hash == std::string::npos) continue;
            const std::vector<std::string> anchors = pageAnchors(fileText(root + "/" + target));
            if (std::find(anchors.begin(), anchors.end(), link.target.substr(hash + 1)) == anchors.end())
                problems.push_back(where + "no heading of " + target + " has that anchor");
        }
    }
    return problems;
}

std::vector<TableOption> optionTableRows(const std::string& optionsSource) {
    static const std::regex row("\\{\"([a-z0-9-]+)\", '(.)'");
    // If the start is not found, the second search begins at npos and fails too, so the test below
    // covers both. The end is a "};" at the beginning of a line, which the braces closing single
    // rows do not match.
    const size_t start = optionsSource.find("OPTION_TABLE[] = {");
    const size_t end = optionsSource.find("\n};", start);
    std::vector<TableOption> rows;
    if (start == std::string::npos || end == std::string::npos) return rows;
    // Cut out first, so that similar pairs elsewhere in the source are not taken for rows.
    const std::string table = optionsSource.substr(start, end - start);
    for (std::sregex_iterator it(table.begin(), table.end(), row), last; it != last; ++it)
        rows.push_back({(*it)[1], (*it)[2].str()[0]});
    return rows;
}

std::vector<TableOption> longHelpOptions(const std::string& helpText) {
    static const std::regex optionLine("^  --([a-z0-9-]+)");
    std::vector<TableOption> options;
    std::smatch match;
    for (const std::string& line : linesOf(helpText))
        if (std::regex_search(line, match, optionLine)) options.push_back({match[1], '\0'});
    return options;
}

std::vector<std::string> optionProblems(const std::vector<TableOption>& table, const std::string& helpText,
                                        const std::string& manSource, const std::string& usagePage,
                                        const std::string& pageName) {
    const std::string pageTable = pageName + "'s option table";
    std::vector<std::string> problems;
    const std::vector<std::string> helpLines = linesOf(helpText);
    const std::vector<std::string> manEntries = manOptionLines(manSource);
    const std::vector<std::string> usageRows = usageOptionRows(usagePage);
    for (const TableOption& option : table) {
        const std::string shown =
            option.shortName ? std::string("-") + option.shortName + ", --" + option.name : "--" + option.name;
        const bool inHelp = std::any_of(helpLines.begin(), helpLines.end(), [&](const std::string& line) {
            return startsWith(line, "  " + shown) && namesLongOption(line, option.name);
        });
        if (!inHelp) problems.push_back("--help has no line \"  " + shown + "\"");
        const struct {
            const char* document;
            std::string entry;
        } entries[] = {{"the manual page", entryFor(manEntries, option.name, false)},
                       {pageTable.c_str(), entryFor(usageRows, option.name, true)}};
        for (const auto& found : entries) {
            if (found.entry.empty())
                problems.push_back(std::string(found.document) + " does not document --" + option.name);
            else if (option.shortName && !namesShortOption(found.entry, option.shortName))
                problems.push_back(std::string(found.document) + " names --" + option.name + " without -" +
                                   option.shortName);
        }
    }
    const auto inTable = [&](const std::string& name) {
        return std::any_of(table.begin(), table.end(), [&](const TableOption& option) { return option.name == name; });
    };
    for (const std::string& entry : manEntries)
        for (const std::string& name : longOptionsIn(entry))
            if (!inTable(name)) problems.push_back("the manual page documents --" + name + ", which the program does not have");
    for (const std::string& row : usageRows)
        for (const std::string& name : longOptionsIn(firstCell(row)))
            if (!inTable(name))
                problems.push_back(pageTable + " documents --" + name + ", which the program does not have");
    return problems;
}

// The links of the front page and the pages in docs/: each leads to a file
// that exists and, with an anchor, to a heading that its page has, as GitHub
// names the headings; and the checker finds each kind of broken link.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "docs/doc_pages.h"
#include "support/temp_dir.h"

namespace {

// README.md and every page of docs/, relative to the source tree.
std::vector<std::string> projectPages() {
    std::vector<std::string> pages = {"README.md"};
    // The iterator does not descend into subfolders, so only pages directly in docs/ are
    // collected, and it throws when the folder cannot be opened, which fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZR48_SOURCE_DIR) + "/docs"))
        if (entry.path().extension() == ".md") pages.push_back("docs/" + entry.path().filename().string());
    // Directory order is unspecified; sorting gives the failure messages the same order on every
    // machine.
    std::sort(pages.begin(), pages.end());
    return pages;
}

// A new page in docs/ is checked without a change here, since the list comes from the folder.
TEST(DocumentLinks, EveryLinkOfTheProjectsPagesLeadsToAnExistingPageAndHeading) {
    const std::vector<std::string> pages = projectPages();
    // These names guard the folder listing: without them a listing that came back short would
    // leave fewer pages to check and still pass. Renaming one of these pages means changing its
    // name here too.
    for (const char* page : {"docs/usage.md", "docs/station.md", "docs/records.md", "docs/reliability.md", "docs/fleet.md",
                             "docs/performance.md", "docs/development.md"})
        EXPECT_NE(std::find(pages.begin(), pages.end(), page), pages.end()) << page;
    size_t links = 0;
    for (const std::string& page : pages) links += pageLinks(fileText(std::string(ZR48_SOURCE_DIR) + "/" + page)).size();
    // The front page alone links every page; a reader that found fewer read none.
    EXPECT_GE(links, 20u);
    const std::vector<std::string> problems = linkProblems(ZR48_SOURCE_DIR, pages);
    EXPECT_TRUE(problems.empty()) << asLines(problems);
}

// Dropping punctuation does not merge the blanks around it: "Phase-1 / Phase-2" loses its slash,
// and the two blanks left become two dashes, "phase-1--phase-2". Dashes of the text itself stay,
// so "`-`" after a blank ends the anchor in "--".
TEST(DocumentLinks, AnchorsAreNamedAsGitHubNamesThem) {
    const struct {
        const char* heading;
        const char* anchor;
    } cases[] = {
        {"Using it on Windows", "using-it-on-windows"},
        {"The protocol's blind spot, and a long UART cable", "the-protocols-blind-spot-and-a-long-uart-cable"},
        {"Running the updater against the simulator (Linux)", "running-the-updater-against-the-simulator-linux"},
        {"Logs, ledger, reports", "logs-ledger-reports"},
        {"`--events` and `-`", "--events-and--"},
        {"Phase-1 / Phase-2", "phase-1--phase-2"},
        {"**Slots** and [workers](station.md#workers)", "slots-and-workers"},
        {"ZR48_PORTS", "zr48_ports"},
        {"Größe", "größe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heading);
        EXPECT_EQ(headingAnchor(c.heading), c.anchor);
    }
}

// The third "Fields" has closing marks, which are not part of its text, so it counts as the same
// name and gets "-2". "#no heading" lacks the blank after its mark and yields no anchor, nor do
// the indented and the fenced line.
TEST(DocumentLinks, AHeadingOfTheSameNameIsNumberedAndCodeHoldsNoHeading) {
    const std::string page =
        "# Records\n\n## Fields\n\ntext\n\n    # not a heading: code\n\n```\n## not one either\n```\n\n"
        "## Fields\n\n## Fields ##\n#no heading\n";
    const std::vector<std::string> expected = {"records", "fields", "fields-1", "fields-2"};
    EXPECT_EQ(pageAnchors(page), expected);
}

TEST(DocumentLinks, ABrokenLinkIsFoundWhereverItLeads) {
    const struct {
        const char* name;
        const char* link;  // written on docs/a.md
        // Otherwise a part of the expected message, searched for as a substring.
        const char* problem;  // "" when the link is sound
    } cases[] = {
        {"a page of the same folder", "[b](b.md)", ""},
        {"a heading of another page", "[b](b.md#the-ledger)", ""},
        {"a heading of this page", "[here](#about-a)", ""},
        {"a page one folder up", "[front](../README.md#front)", ""},
        {"a folder", "[docs](../docs/)", ""},
        {"a site elsewhere", "[FTDI](https://ftdichip.com/drivers/)", ""},
        {"a link in a code span is no link", "`[x](nowhere.md)`", ""},
        {"a page that does not exist", "[c](c.md)", "docs/a.md:3: link to \"c.md\": no file docs/c.md"},
        {"a heading that does not exist", "[b](b.md#the-ledgr)", "no heading of docs/b.md has that anchor"},
        {"a heading of this page that does not exist", "[here](#nowhere)", "no heading of docs/a.md has that anchor"},
        {"the second of two headings of one name", "[b](b.md#the-ledger-1)", "no heading of docs/b.md has that anchor"},
        {"a page of the README's folder written from docs/", "[b](docs/b.md)", "no file docs/docs/b.md"},
        {"an absolute path", "[b](/docs/b.md)", "not relative"},
        {"a page of the project by its web address", "[b](https://github.com/x/zr48-update/blob/main/docs/b.md)",
         "not relative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, so no file of an earlier one can make a broken link look
        // sound.
        TempDir root;
        root.makeSubdirectory("docs");
        root.writeFile("README.md", "# Front\n\n[a](docs/a.md)\n");
        // One heading "The ledger" gives the anchor "the-ledger" but no "the-ledger-1", which the
        // case of the second heading relies on.
        root.writeFile("docs/b.md", "# B\n\n## The ledger\n");
        // The link stands on the third line, after the heading and a blank one, hence
        // "docs/a.md:3" in the expected text. The indented link below it is code: were it read as
        // a link, even the sound cases would report a fault.
        root.writeFile("docs/a.md", std::string("# About A\n\n") + c.link + "\n\n    [code](nowhere.md)\n");
        const std::vector<std::string> problems = linkProblems(root.path(), {"README.md", "docs/a.md", "docs/b.md"});
        if (c.problem[0] == '\0') {
            EXPECT_TRUE(problems.empty()) << asLines(problems);
        } else {
            // Exactly one fault, as the other links of the tree are sound. The assertion has to
            // stop the test here, because the next line reads the first element.
            ASSERT_EQ(problems.size(), 1u) << asLines(problems);
            EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
        }
    }
}

}  // namespace

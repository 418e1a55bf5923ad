// The plain-text READMEs of the packages, made by cmake/readme_text.cmake
// from the usage page: the zip's README.txt carries the technician's
// sections and every option, in CR LF, with no Markdown left to read around;
// a link keeps its text, a bracketed reference to another page goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/doc_pages.h"
#include "harness/process.h"
#include "support/temp_dir.h"

namespace {

// The README of `kind` made from the usage page under sourceDir; "" and a
// failure when the script fails.
std::string readmeText(const std::string& kind, const std::string& sourceDir, const std::string& title,
                       std::string& output) {
    // The README is written into a directory of this call's own and read back as a string before
    // dir goes out of scope, so callers hold the text and no path. The script's messages stay in
    // output for the caller to show or search.
    TempDir dir;
    ProcessOptions options;
    // cmake takes the -D definitions into account only when they come before -P, so the script's
    // path stays last.
    options.arguments = {"-DKIND=" + kind, "-DSOURCE_DIR=" + sourceDir, "-DOUTPUT=" + dir.path() + "/README",
                         "-DTITLE=" + title, "-P", std::string(ZR48_SOURCE_DIR) + "/cmake/readme_text.cmake"};
    if (runToEnd(ZR48_CMAKE_COMMAND, options, output, 30000) != 0) return "";
    return dir.readFile("README");
}

// Matches a whole line, not a part of one: the first test covers the line that opens the text, the
// second any later one. The line must end in a bare LF, so CR LF text goes through
// withoutCarriageReturns first.
bool hasLine(const std::string& text, const std::string& line) {
    return text.compare(0, line.size() + 1, line + "\n") == 0 || text.find("\n" + line + "\n") != std::string::npos;
}

std::string withoutCarriageReturns(std::string text) {
    std::string lines;
    for (char c : text)
        if (c != '\r') lines += c;
    return lines;
}

TEST(PackageReadme, TheZipsReadmeIsTheTechniciansSectionsOfTheUsagePageWithEveryOption) {
    std::string output;
    const std::string text = readmeText("windows", ZR48_SOURCE_DIR, "zr48-update 9.8.7 for Windows", output);
    ASSERT_FALSE(text.empty()) << output;
    size_t lines = 0, crlf = 0;
    // Counts the LFs and, among them, those with a CR just before; at > 0 keeps a text that opens
    // with LF from being read before its start.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1), ++lines)
        crlf += at > 0 && text[at - 1] == '\r';
    EXPECT_EQ(crlf, lines);
    const std::string plain = withoutCarriageReturns(text);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "zr48-update 9.8.7 for Windows");
    for (const char* section : {"Using it on Windows", "Choosing the ports", "Answers and exit codes", "Options"})
        EXPECT_TRUE(hasLine(plain, section)) << section;
    EXPECT_FALSE(hasLine(plain, "Using it on Linux"));
    // No other page travels in the zip: nothing to follow, no marks to read around.
    EXPECT_EQ(plain.find("]("), std::string::npos);
    EXPECT_EQ(plain.find('`'), std::string::npos);
    EXPECT_EQ(plain.find("\n#"), std::string::npos);
    // The options come from the program's own table, so a new one is expected here without a
    // change to this test. The form looked for is "-p, --port", without the backticks of the usage
    // page.
    for (const TableOption& option : optionTableRows(fileText(std::string(ZR48_SOURCE_DIR) + "/app/options.cpp")))
        EXPECT_NE(plain.find(std::string("-") + option.shortName + ", --" + option.name), std::string::npos)
            << "--" << option.name;
}

TEST(PackageReadme, ALinkKeepsItsTextAndAReferenceInBracketsGoes) {
    TempDir source;
    source.makeSubdirectory("docs");
    // The Windows section stands between wanted ones, and three blank lines follow the Linux one,
    // to show that the first is dropped and the others shrink to one.
    source.writeFile("docs/usage.md",
                     "# Using the updater\n\nFor the technician.\n\n"
                     "## Using it on Linux\n\nRun **it** (see [Options](#options)).\n\n\n\n"
                     "## Choosing the ports\n\nSet `ZR48_PORTS` ([its format](records.md#ports)).\n\n"
                     "## Answers and exit codes\n\nThe [exit codes](usage.md#answers-and-exit-codes) below.\n\n"
                     "## Using it on Windows\n\nNot for Linux.\n\n"
                     "## Options\n\n| option | what it does |\n|---|---|\n| `-p`, `--port NAME` | a port |\n");
    std::string output;
    const std::string text = readmeText("debian", source.path(), "zr48-update 1.2.3", output);
    // The whole text is compared, so LF line ends count too. "(see [Options](#options))" keeps its
    // words, while "([its format](records.md#ports))" goes together with the space before it.
    EXPECT_EQ(text,
              "zr48-update 1.2.3\n=================\n\n"
              "Using it on Linux\n\nRun it (see Options).\n\n"
              "Choosing the ports\n\nSet ZR48_PORTS.\n\n"
              "Answers and exit codes\n\nThe exit codes below.\n\n"
              "Options\n\n| option | what it does |\n|---|---|\n| -p, --port NAME | a port |\n\n")
        << output;
}

TEST(PackageReadme, AUsagePageWithoutASectionOfTheReadmeStopsTheBuild) {
    TempDir source;
    source.makeSubdirectory("docs");
    source.writeFile("docs/usage.md", "# Using the updater\n\n## Using it on Windows\n\nSteps.\n\n## Options\n\nNone.\n");
    std::string output;
    EXPECT_EQ(readmeText("windows", source.path(), "zr48-update 1.2.3 for Windows", output), "");
    // Any failure of the script gives "", so the message is what ties this one to the absent
    // section.
    EXPECT_NE(output.find("docs/usage.md has no section \"## Choosing the ports\""), std::string::npos) << output;
}

}  // namespace

// The console's Big5 texts on a UTF-8 terminal, in process: standard output
// is put on a pseudo-terminal for the test and read back at its master side.
#ifndef _WIN32
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness/pty_pair.h"
#include "platform/platform.h"

namespace {

// "搜尋ZR48" in Big5 and in UTF-8.
const std::string SEARCH_BIG5 = "\xB7j\xB4MZR48";
// Each of the two characters takes three bytes here but two in Big5, where the second byte is a
// plain ASCII letter, j or M.
const std::string SEARCH_UTF8 = "\xE6\x90\x9C\xE5\xB0\x8BZR48";

class ConsoleOnTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        int terminal = pty_.openTerminal(true);
        ASSERT_GE(terminal, 0);
        // Text still buffered belongs to the old standard output and would otherwise come out on
        // the terminal.
        std::fflush(stdout);
        savedStdout_ = dup(STDOUT_FILENO);
        dup2(terminal, STDOUT_FILENO);
        close(terminal);
        const char* locale = getenv("LC_ALL");
        hadLocale_ = locale != nullptr;
        // Copied, because a later setenv may invalidate the pointer that getenv gave.
        if (hadLocale_) savedLocale_ = locale;
    }

    void TearDown() override {
        platformConsoleBegin(false);
        // Still -1 when SetUp stopped at its assertion; TearDown runs even then.
        if (savedStdout_ >= 0) {
            std::fflush(stdout);
            dup2(savedStdout_, STDOUT_FILENO);
            close(savedStdout_);
        }
        if (hadLocale_) setenv("LC_ALL", savedLocale_.c_str(), 1);
        else unsetenv("LC_ALL");
    }

    // What reached the terminal.
    std::string shown() {
        std::string text;
        char buffer[256];
        pollfd p = {pty_.master, POLLIN, 0};
        // Output may arrive in pieces, so reading goes on until the terminal has been quiet for
        // 200 ms.
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = read(pty_.master, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        return text;
    }

    void write(const std::string& text) { platformConsoleWrite(text.data(), text.size()); }

    PtyPair pty_;
    int savedStdout_ = -1;
    bool hadLocale_ = false;
    std::string savedLocale_;
};

TEST_F(ConsoleOnTerminalTest, Big5TextsAreConvertedOnlyForAUtf8Terminal) {
    struct Case {
        const char* name;
        const char* locale;
        bool big5Texts;
        std::string expected;
    } cases[] = {
        {.name = "Chinese, UTF-8", .locale = "C.UTF-8", .big5Texts = true, .expected = SEARCH_UTF8 + ".\n"},
        {.name = "Chinese, C locale", .locale = "C", .big5Texts = true, .expected = SEARCH_BIG5 + ".\n"},
        {.name = "English, UTF-8", .locale = "C.UTF-8", .big5Texts = false, .expected = SEARCH_BIG5 + ".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the console begins, so that the choice to convert is made under this row's
        // locale.
        setenv("LC_ALL", c.locale, 1);
        platformConsoleBegin(c.big5Texts);
        write(SEARCH_BIG5 + ".\n");
        EXPECT_EQ(shown(), c.expected);
    }
}

TEST_F(ConsoleOnTerminalTest, TextThatIsNotWholeBig5IsWrittenAsItIs) {
    setenv("LC_ALL", "C.UTF-8", 1);
    platformConsoleBegin(true);
    // Cut inside a character, and a byte that begins none.
    const std::string cut = SEARCH_BIG5.substr(0, 3);
    // Two literals, since 5 and 0 are hex digits and would join the escape.
    const std::string stray = "\xFF" "50%\r";
    // The cut text is B7 6A B4, one whole character and a lone lead byte. It stays unconverted as
    // a whole, and the lead byte must not pair with the start of the next write.
    write(cut);
    write(stray);
    write(SEARCH_BIG5);
    // The last part in UTF-8 shows that conversion still works after two texts that could not be
    // converted.
    EXPECT_EQ(shown(), cut + stray + SEARCH_UTF8);
}

}  // namespace
#endif

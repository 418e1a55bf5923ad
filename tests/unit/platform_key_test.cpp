// Keys from a terminal and from a pipe, through the platform's own reader.
#ifndef _WIN32
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/pty_pair.h"
#include "platform/platform.h"

namespace {

// Standard input taken from a pseudo-terminal or a pipe for the test, and
// given back afterwards.
class KeyInputTest : public ::testing::Test {
protected:
    void SetUp() override { savedInput_ = dup(STDIN_FILENO); }
    void TearDown() override {
        dup2(savedInput_, STDIN_FILENO);
        close(savedInput_);
        if (feed_ >= 0) close(feed_);
    }

    // A terminal on standard input; the test types at its master side.
    void useTerminal() {
        int slave = terminal_.openTerminal(false);
        ASSERT_GE(slave, 0);
        feed_ = dup(terminal_.master);
        // As the key reader leaves it between keys: what is typed is readable.
        termios t;
        tcgetattr(slave, &t);
        t.c_lflag &= ~tcflag_t(ICANON | ECHO);
        tcsetattr(slave, TCSANOW, &t);
        dup2(slave, STDIN_FILENO);
        close(slave);
        ASSERT_TRUE(isatty(STDIN_FILENO));
    }

    void usePipe() {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        feed_ = ends[1];
    }

    void type(const std::string& bytes) {
        ASSERT_EQ(write(feed_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    std::vector<int> keys(size_t count) {
        std::vector<int> got;
        while (got.size() < count) got.push_back(platformReadKey());
        return got;
    }

    int feed_ = -1;

private:
    PtyPair terminal_;
    int savedInput_ = -1;
};

constexpr int NO_LETTER = 0x00;

TEST_F(KeyInputTest, AnEscapeSequenceFromATerminalIsOneKey) {
    struct Case {
        const char* name;
        std::string typed;
        std::vector<int> keys;
    } cases[] = {
        {"cursor up", "\x1b[Ay", {NO_LETTER, 'y'}},
        {"F1, application form", "\x1bOPn", {NO_LETTER, 'n'}},
        {"F5 on the Linux console", "\x1b[[EY", {NO_LETTER, 'Y'}},
        {"keypad 5", "\x1b[EN", {NO_LETTER, 'N'}},
        {"Ctrl+cursor up", "\x1b[1;5Ay", {NO_LETTER, 'y'}},
        {"F5", "\x1b[15~E", {NO_LETTER, 'E'}},
        {"Alt+E", "\x1b" "Ey", {NO_LETTER, 'y'}},
        {"Alt+cursor up, two escapes", "\x1b\x1b[Ay", {NO_LETTER, 'y'}},
        {"plain keys", "yN", {'y', 'N'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useTerminal();
        type(c.typed);
        EXPECT_EQ(keys(c.keys.size()), c.keys);
        close(feed_);
        feed_ = -1;
    }
}

TEST_F(KeyInputTest, ALoneEscapeIsOneKey) {
    useTerminal();
    type("\x1b");
    EXPECT_EQ(platformReadKey(), NO_LETTER);
    // Typed after the Esc key, not with it: a key of its own.
    type("E");
    EXPECT_EQ(platformReadKey(), 'E');
}

TEST_F(KeyInputTest, FromAPipeEveryByteIsAKey) {
    usePipe();
    type("\x1b[Ay\x1b");
    close(feed_);
    feed_ = -1;
    EXPECT_EQ(keys(6), (std::vector<int>{0x1B, '[', 'A', 'y', 0x1B, -1}));
}

}  // namespace
#endif

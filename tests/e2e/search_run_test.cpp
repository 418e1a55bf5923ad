// The device search in the real program: no port, a silent port, and a
// pseudo-terminal that answers the probe like the device.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/catalogue.h"
#include "harness/process.h"
#include "harness/pty_pair.h"
#include "package/firmware_package.h"
#include "support/temp_dir.h"

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void pauseMs(int ms) {
    timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// What the program shows before and after the search, in its language.
struct Texts {
    std::string banner, searchLine, notFound;
    Texts() {
        language = languageFromCode(packageLanguageCode());
        selectCatalogue();
        banner = std::string("<<") + catalogue.titleText + " V1.7>>\n\n";
        searchLine = std::string(catalogue.searchText) + ".\n";
        const std::string rule = "\n========================================================\n";
        notFound = rule + catalogue.notFoundText + "\n\n";
        for (const char* step : {catalogue.reconnectStep1Text, catalogue.reconnectStep2Text,
                                 catalogue.reconnectStep3Text, catalogue.reconnectStep4Text})
            notFound += std::string("\t") + step + "\n";
        notFound += rule;
    }
};

// The device's end of a pseudo-terminal pair.
struct Pty : PtyPair {
    // The next byte from the program within timeoutMs, or -1.
    int next(int timeoutMs) const {
        for (int waited = 0; waited < timeoutMs;) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                uint8_t b;
                if (read(master, &b, 1) == 1) return b;
                pauseMs(1);   // the program has the slave closed for a moment
                waited += 1;
            }
            waited += 10;
        }
        return -1;
    }
};

ChildProcess startUpdater(const std::string& ports, const TempDir& dir) {
    ProcessOptions options;
    options.environment["ZR48_PORTS"] = ports;
    options.workingDirectory = dir.path();
    return startProcess(ZR48_UPDATE_BIN, options);
}

TEST(SearchRun, NoPortShowsTheReconnectStepsAndIdles) {
    Texts texts;
    TempDir dir;
    ChildProcess child = startUpdater("", dir);
    const std::string expected = texts.banner + texts.searchLine + texts.notFound;
    ASSERT_TRUE(waitForOutput(child, expected, 5000)) << child.output;
    // Halted: it stays, says nothing more and uses no processor time.
    pauseMs(300);
    long before = processorTicks(child);
    pauseMs(2000);
    long after = processorTicks(child);
    EXPECT_FALSE(waitForExit(child, 10));
    EXPECT_EQ(child.output, expected);
    EXPECT_EQ(fileText(dir.path() + "/Log.txt"), expected);
    EXPECT_GE(before, 0);
    EXPECT_LE(after - before, 1);
    killProcess(child);
}

TEST(SearchRun, ASilentPortIsWaitedOnWithoutSpinning) {
    Texts texts;
    TempDir dir;
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ChildProcess child = startUpdater(pty.path, dir);
    ASSERT_EQ(pty.next(5000), 0xAA);
    ASSERT_TRUE(waitForOutput(child, texts.searchLine + "..", 2000));
    // The probe now waits a minute for a reply that does not come.
    pauseMs(200);
    long before = processorTicks(child);
    pauseMs(2000);
    long after = processorTicks(child);
    EXPECT_EQ(child.output, texts.banner + texts.searchLine + "..");
    // Well under a tenth of a core (200 ticks would be all of one).
    EXPECT_LE(after - before, 10);
    killProcess(child);
}

TEST(SearchRun, AnswerToTheProbeEndsTheSearchAtTheFirstPort) {
    Texts texts;
    TempDir dir;
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ChildProcess child = startUpdater(pty.path, dir);
    ASSERT_EQ(pty.next(5000), 0xAA);
    const uint8_t reply[] = {0x55, 0xAA, 0x99};
    ASSERT_EQ(write(pty.master, reply, sizeof reply), ssize_t(sizeof reply));
    // The device check opens with ACK.
    EXPECT_EQ(pty.next(5000), 0xAA);
    pauseMs(100);
    waitForOutput(child, "never shown", 50);
    EXPECT_EQ(child.output, texts.banner + texts.searchLine + "..");
    killProcess(child);
}

}  // namespace

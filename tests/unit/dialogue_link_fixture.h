// A dialogue test: the scripted device on the link, the console captured,
// "Log.txt" in a fresh working directory, the time limits armed.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "console/output.h"
#include "link/transport.h"
#include "support/fake_link.h"
#include "support/temp_dir.h"
#include "support/run_state.h"

class DialogueLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetRunState();
        console().clear();
        installFakeLink(fake);
        setConsoleSink(capture);
        openLogFile();
        ASSERT_NE(logFile, nullptr);
        timingArmed = true;
    }
    void TearDown() override {
        removeFakeLink();
        resetRunState();
    }

    static std::string& console() {
        static std::string text;
        return text;
    }
    // Text mode on both sides, so Windows line ends read back as "\n".
    std::string log() const {
        std::ifstream in(dir.path() + "/" + LOG_FILE_NAME);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string sent() const { return std::string(fake.fromHost.begin(), fake.fromHost.end()); }

    FakeLink fake;
    TempDir dir{true};

private:
    static void capture(const char* text, size_t length) { console().append(text, length); }
};

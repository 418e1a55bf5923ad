// zr48-sim as a peer: the test plays the host over the simulator's terminal
// and checks what the device answers and what it reports.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/sim_peer.h"

namespace {

using namespace sim_peer;

// Plays the host byte by byte against a simulator process and compares the bytes received, and the
// fields of the JSON report the simulator leaves, with what each case expects. A test starts the
// simulator with options, walks the handshake through send, receive and helpers such as identify,
// then ends the session to get the report. The fixture's fd, sim and challenge are shared by those
// calls, so a loop over cases puts an empty SimProcess in sim before its next start.
TEST_F(SimPeerTest, IdentificationCarriesTheIdentityAndTheVariantFollowsTheBootloader) {
    // The variant changes between 0.12 and 0.13 and between 1.2 and 1.3. The 1.10 row demands a
    // numeric comparison of the minor number: read as text or as a decimal fraction, 1.10 would
    // fall below 1.3 and give variant 1.
    struct Case {
        const char* bootloader;
        uint32_t major, minor;
        int variant;
    } cases[] = {
        {"1.0", 1, 0, 1},    {"1.1", 1, 1, 1},     {"1.2", 1, 2, 1},    {"0.12", 0, 12, 1},
        {"1.3", 1, 3, 2},    {"0.13", 0, 13, 2},   {"1.10", 1, 10, 2},  {"2.0", 2, 0, 2},
        {"blank", 0xFFFFFF, 0xFF, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootloader);
        start({"--serial", "0x00000A0B", "--software", "3.10", "--bootloader", c.bootloader, "--check-bytes",
               "00,FF,12,DD", "--status", "EE"});
        // The reply is 15 bytes: status at 0, software version from 1, serial number from 5,
        // bootloader version from 11. XOR is its own inverse, so applying a field's mask once more
        // restores the plain bytes.
        std::vector<uint8_t> r = identify();
        EXPECT_EQ(r[0], 0xEE);
        uint8_t sw[4], serial[6], boot[4];
        for (int i = 0; i < 4; ++i) sw[i] = r[1 + i] ^ SOFTWARE_VERSION_MASK;
        for (int i = 0; i < 6; ++i) serial[i] = r[5 + i] ^ SERIAL_MASK;
        for (int i = 0; i < 4; ++i) boot[i] = r[11 + i] ^ BOOTLOADER_VERSION_MASK;
        EXPECT_EQ((std::vector<uint8_t>(sw, sw + 4)), (std::vector<uint8_t>{0, 0, 3, 10}));
        // The option holds 32 bits while the field has six bytes, so only the last four are
        // compared, high byte first: 0x00000A0B is 0, 0, 0x0A, 0x0B.
        EXPECT_EQ((std::vector<uint8_t>(serial + 2, serial + 6)), (std::vector<uint8_t>{0, 0, 0x0A, 0x0B}));
        // Shifts bind tighter than |, so three 0xFF bytes give 0xFFFFFF, the major number of a
        // blank bootloader.
        EXPECT_EQ(uint32_t(boot[0]) << 16 | uint32_t(boot[1]) << 8 | boot[2], c.major);
        EXPECT_EQ(boot[3], c.minor);
        send({NAK});
        std::string report = hangUp();
        EXPECT_EQ(jsonField(report, "variant"), std::to_string(c.variant));
        EXPECT_EQ(jsonField(report, "answer"), "EE");
        EXPECT_EQ(jsonField(report, "checkEchoCorrect"), "true");
        EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
        EXPECT_EQ(jsonField(report, "end"), "done");
        finishSim(sim);
        sim = SimProcess();
    }
}

TEST_F(SimPeerTest, DeviceFaultStatusSendsNoIdentification) {
    start({"--status", "DD"});
    send({ACK});
    receive(3);
    send({ACK});
    // Echoes the check bytes unchanged, so the echo is correct and the status alone keeps the
    // identification back.
    send(receive(4));
    EXPECT_EQ(receiveByte(), 0xDD);
    uint8_t extra;
    // Silence can only be shown by waiting: 300 ms without a byte counts as nothing sent, and the
    // report then confirms it from the device's side.
    EXPECT_FALSE(peerReceive(fd, &extra, 1, 300)) << "identification sent after DEVICE_FAULT";
    std::string report = hangUp();
    EXPECT_EQ(jsonField(report, "identificationSent"), "false");
}

// A pseudo-terminal passes bytes whatever its settings, so only the
// simulator's reading of them can catch a host that sets its port wrongly.
TEST_F(SimPeerTest, LineSettingsAreCheckedWhenTheFirstByteArrives) {
    struct Case {
        const char* name;
        void (*change)(termios&);
        const char* violations;
    } cases[] = {
        {.name = "as the updater sets its port", .change = [](termios&) {}, .violations = "[]"},
        {.name = "9600 baud",
         .change = [](termios& t) {
             cfsetispeed(&t, B9600);
             cfsetospeed(&t, B9600);
         },
         .violations = "[\"line settings: output 9600 baud, input 9600 baud\"]"},
        {.name = "two stop bits",
         .change = [](termios& t) { t.c_cflag |= CSTOPB; },
         .violations = "[\"line settings: CSTOPB\"]"},
        {.name = "RTS/CTS flow control",
         .change = [](termios& t) { t.c_cflag |= CRTSCTS; },
         .violations = "[\"line settings: CRTSCTS\"]"},
        {.name = "XON/XOFF flow control",
         .change = [](termios& t) { t.c_iflag |= IXON | IXOFF; },
         .violations = "[\"line settings: IXON, IXOFF\"]"},
        {.name = "CR read as LF, LF sent as CR LF",
         .change = [](termios& t) {
             t.c_iflag |= ICRNL;
             // ONLCR has an effect only together with OPOST, and the expected violation names
             // OPOST alone.
             t.c_oflag |= OPOST | ONLCR;
         },
         .violations = "[\"line settings: ICRNL, OPOST\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({});
        termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        c.change(t);
        // The change starts from the terminal's current settings and takes effect at once, so it
        // is in place before the first byte goes out.
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        send({ACK});
        // The reply is the same in each case, so a wrong setting shows up in the report and not on
        // the line.
        EXPECT_EQ(receive(3), (std::vector<uint8_t>{0x55, 0xAA, 0x99}));
        // Set right only after the first byte: too late.
        ASSERT_TRUE(setUpdaterLine(fd));
        send({ACK});
        receive(4);
        std::string report = hangUp();
        EXPECT_EQ(jsonField(report, "violations"), c.violations) << report;
        sim = SimProcess();
    }
}

TEST_F(SimPeerTest, WrongCheckByteEchoIsAViolation) {
    start({"--check-bytes", "01,02,03,04"});
    send({ACK});
    receive(3);
    send({ACK});
    receive(4);
    // Only the last byte is wrong, 05 for 04. The report counts from 0 and so calls it check byte
    // 3.
    send({0x01, 0x02, 0x03, 0x05});
    receive(15);
    send({NAK});
    std::string report = hangUp();
    EXPECT_EQ(jsonField(report, "checkEchoCorrect"), "false");
    EXPECT_NE(report.find("check byte 3 echoed as 05"), std::string::npos) << report;
}

TEST_F(SimPeerTest, AuthenticationAcceptsOnlyTheResponseToItsChallenge) {
    struct Case {
        const char* name;
        // Index of the response byte that authenticate spoils, or -1 to send the correct response.
        int wrongByte;
        std::vector<std::string> options;
        uint8_t verdict;
        const char* violations;
    } cases[] = {
        {"correct response", -1, {}, ACK, "0"},
        {"response byte 3 wrong", 3, {}, NAK, "1"},
        {"response byte 9 wrong", 9, {}, NAK, "1"},
        {"correct, refused by fault", -1, {"--fault", "verdict-nak"}, NAK, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--challenge", "00112233445566778899AABBCCDDEEFF"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        start(options);
        identify();
        send({ACK});
        // The last case separates the verdict from the response: a correct response is refused by
        // the fault, yet it is still reported as correct and no violation is counted.
        EXPECT_EQ(authenticate(c.wrongByte), c.verdict);
        EXPECT_EQ(challenge[0], 0x00);
        EXPECT_EQ(challenge[15], 0xFF);
        std::string report = hangUp();
        EXPECT_EQ(jsonField(report, "authentication.verdict"), c.verdict == ACK ? "AA" : "EE");
        EXPECT_EQ(jsonField(report, "authentication.responseCorrect"), c.wrongByte < 0 ? "true" : "false");
        EXPECT_EQ(jsonField(report, "violationCount"), c.violations) << report;
        finishSim(sim);
        sim = SimProcess();
    }
}

TEST_F(SimPeerTest, CorruptedApplicationBlockIsCaughtByTheImageComparison) {
    // The checksum is taken over the corrupted bytes, so only the image
    // comparison can see the damage.
    start({"--bootloader", "1.4", "--software", "3.2"});
    identify();
    send({ACK});
    ASSERT_EQ(authenticate(), ACK);
    spiPhase(2);
    // Block 7 is the one altered, and the report has to name the same number below.
    applicationPhase(7);
    send({0x3F});
    // The phase helpers can record failures without ending the test, so it stops here before
    // judging the report of a broken session.
    ASSERT_FALSE(HasFailure());
    std::string report = hangUp();
    // No resend means the device accepted the altered block the first time.
    EXPECT_EQ(resends, 0);
    EXPECT_EQ(jsonField(report, "app"), "different");
    EXPECT_EQ(jsonField(report, "phase2.blocksDiffering"), "1");
    EXPECT_EQ(jsonField(report, "phase2.firstDifferingBlock"), "7");
    EXPECT_EQ(jsonField(report, "spi"), "identical");
    EXPECT_EQ(jsonField(report, "boot"), "absent");
    EXPECT_NE(report.find("phase 2 closed with FD, image different"), std::string::npos) << report;
    EXPECT_NE(simVerdict(sim).find("app=different"), std::string::npos) << sim.child.output;
}

TEST_F(SimPeerTest, LineFaultsEndTheDeviceAsAsked) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        size_t replyBytes;  // of the probe reply
        const char* end;
    } cases[] = {
        {"cable pulled at the probe", {"--fault", "close-after=1"}, 0, "cable-pulled"},
        {"silent from the probe", {"--fault", "silent-after=1"}, 0, "silent"},
        {"bad probe reply", {"--fault", "bad-probe"}, 3, "signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.options);
        send({ACK});
        // Returns whatever came within 500 ms, so a missing reply is an empty vector whose size
        // can be compared.
        std::vector<uint8_t> reply = peerReceive(fd, 3, 500);
        EXPECT_EQ(reply.size(), c.replyBytes);
        if (c.replyBytes) {
            EXPECT_EQ(reply, (std::vector<uint8_t>{0x55, 0xAA, 0x98}));
        }
        // The line is still open here, which is why the bad-probe case expects the end to be
        // "signal" and why the test closes fd itself afterwards.
        std::string report = finishSim(sim);
        EXPECT_EQ(jsonField(report, "end"), c.end) << report;
        close(fd);
        fd = -1;
        sim = SimProcess();
    }
}

// The port's stable name goes before its terminal does, as a USB port's
// does: a name left behind would lead the host's next search to whatever
// program the system gives the terminal's number next.
TEST_F(SimPeerTest, APulledCableTakesTheStableNameBeforeTheTerminal) {
    const std::string link = dir.path() + "/port";
    start({"--link", link, "--fault", "close-after=1"});
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.ptyPath);
    send({ACK});
    pollfd hangUp = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&hangUp, 1, 5000), 1);
    ASSERT_TRUE(hangUp.revents & POLLHUP) << "the terminal is still there";
    struct stat seen;
    EXPECT_NE(lstat(link.c_str(), &seen), 0) << link << " outlived the terminal";
    EXPECT_EQ(jsonField(finishSim(sim), "end"), "cable-pulled");
}

// However the simulator ends, its stable name goes with it: the terminal's
// number is free once it is gone, and a name left behind would lead the next
// station or test to another program's simulator.
TEST(SimStableName, GoesWithTheSimulatorHoweverItEnds) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        int signal;   // sent once the name is there; 0: the simulator ends by itself
        int exitCode;
    } rows[] = {
        {.name = "SIGTERM", .options = {"--stay"}, .signal = SIGTERM, .exitCode = 0},
        {.name = "SIGINT", .options = {"--stay"}, .signal = SIGINT, .exitCode = 0},
        {.name = "SIGHUP", .options = {"--stay"}, .signal = SIGHUP, .exitCode = 0},
        {.name = "no host within its idle time", .options = {"--idle-ms", "300"}, .signal = 0, .exitCode = 0},
        {.name = "a port file it cannot write", .options = {"--port-file", "/nonexistent/port"}, .signal = 0,
         .exitCode = 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string link = dir.path() + "/usb-port";
        ProcessOptions options;
        options.arguments = {"--link", link, "--report", dir.path() + "/report.json"};
        options.arguments.insert(options.arguments.end(), row.options.begin(), row.options.end());
        ChildProcess sim = startProcess(ZR48_SIM_BIN, options);
        closeInput(sim);
        if (row.signal) {
            ASSERT_TRUE(waitForOutput(sim, "\n", 5000)) << sim.output;
            struct stat seen;
            ASSERT_EQ(lstat(link.c_str(), &seen), 0) << sim.output;
            kill(sim.pid, row.signal);
        }
        ASSERT_TRUE(waitForExit(sim, 5000)) << sim.output;
        EXPECT_EQ(sim.exitCode, row.exitCode) << sim.output;
        struct stat seen;
        EXPECT_NE(lstat(link.c_str(), &seen), 0) << link << " outlived the simulator";
        killProcess(sim);
    }
}

}  // namespace

// zr48-sim as a unit that outlives one session: what it reports after an
// update, whole or cut, when it stays in its cradle (--stay) or is carried
// to another simulator (--state-out, --state-in).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/sim_peer.h"

namespace {

using namespace sim_peer;

// Runs the simulator through sessions that are declined, cut or completed and checks what the unit
// has become, by its state file, its report and the identification it gives the next host. Two
// tests carry the state through files: one lets a first simulator write the file and a second read
// it, the other feeds in files written by hand. The other two keep a single simulator running with
// --stay while two hosts come one after the other. The state file is read only after hangUp has
// returned, when the session that determines it is over.
constexpr int QUIET_MS = 3000;

// A version as the identification carries it (four masked bytes), as the
// simulator's options write it.
std::string reportedVersion(const std::vector<uint8_t>& reply, size_t at, uint8_t mask) {
    // The major number takes three bytes, high byte first, and the minor number the fourth:
    // unmasked bytes 0, 0, 3, 2 become "3.2".
    uint32_t major = uint32_t(reply[at] ^ mask) << 16 | uint32_t(reply[at + 1] ^ mask) << 8 | (reply[at + 2] ^ mask);
    uint32_t minor = reply[at + 3] ^ mask;
    // Blank needs all four bytes at 0xFF. With any other minor number the value is printed as an
    // ordinary version.
    if (major == 0xFFFFFF && minor == 0xFF) return "blank";
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string reportedSoftware(const std::vector<uint8_t>& reply) {
    return reportedVersion(reply, 1, SOFTWARE_VERSION_MASK);
}
std::string reportedBootloader(const std::vector<uint8_t>& reply) {
    // The field starts at 11, behind one status byte, four bytes of software version and six of
    // serial number.
    return reportedVersion(reply, 11, BOOTLOADER_VERSION_MASK);
}

TEST_F(SimPeerTest, UnitStateFollowsWhatTheDeviceWroteAndCarriesToTheNextSimulator) {
    struct Case {
        const char* name;
        // Options added to the common ones. Where it is empty the unit keeps the simulator's
        // defaults, which the declined case shows to be software 3.1 and bootloader 1.3.
        std::vector<std::string> identity;
        // The host's part after the identification. It is a std::function because the lambdas
        // capture the fixture to reach its helpers, which a plain function pointer could not hold.
        std::function<void()> host;
        const char* software;
        const char* bootloader;
        const char* spi;
        const char* app;
        const char* boot;
    } cases[] = {
        {.name = "declined",
         .identity = {},
         .host = [this] { send({NAK}); },
         .software = "3.1", .bootloader = "1.3", .spi = "original", .app = "original", .boot = "original"},
        {.name = "cut right after the SPI erase",
         .identity = {},
         .host =
             [this] {
                 send({ACK});
                 authenticate();
                 send({0xF1, 0xF1});
                 // Waiting for the echo makes sure the device has taken the erase command before
                 // the line is cut. Without it the hang-up could overtake the erase and the unit
                 // might still be original.
                 EXPECT_EQ(receiveByte(), 0xF1);
             },
         .software = "blank", .bootloader = "1.3", .spi = "incomplete", .app = "original", .boot = "original"},
        {.name = "cut in Phase-2",
         .identity = {},
         .host =
             [this] {
                 send({ACK});
                 authenticate();
                 spiPhase(2);
                 // The second argument cuts the phase short. The SPI image is already whole by
                 // then, but the software version stays blank because the application is not.
                 applicationPhase(0, 5);
             },
         .software = "blank", .bootloader = "1.3", .spi = "identical", .app = "incomplete", .boot = "original"},
        // The device cannot tell a changed block whose checksum matched.
        {.name = "application with a changed block",
         .identity = {},
         .host =
             [this] {
                 send({ACK});
                 authenticate();
                 spiPhase(2);
                 // Alters block 7 and completes the phase, so the unit reports version 3.2 like a
                 // good update while its application image counts as different.
                 applicationPhase(7);
             },
         .software = "3.2", .bootloader = "1.3", .spi = "identical", .app = "different", .boot = "original"},
        {.name = "whole update",
         .identity = {},
         .host =
             [this] {
                 send({ACK});
                 authenticate();
                 spiPhase(2);
                 applicationPhase(0);
                 bootloaderPhase(2);
             },
         .software = "3.2", .bootloader = "1.4", .spi = "identical", .app = "identical", .boot = "identical"},
        // The device does not trust an image whose phase the host failed.
        {.name = "bootloader whole, its phase closed as failed",
         .identity = {"--software", "3.3"},
         .host =
             [this] {
                 send({ACK});
                 authenticate();
                 // Sent in place of the first two phases: the SPI and application images stay
                 // original and the software version stays at 3.3.
                 send({0x1F, 0x2F});
                 // Version and image state are kept apart: the bytes written are identical to the
                 // image, yet the NAK at the close leaves the bootloader version blank.
                 bootloaderPhase(2, NAK);
             },
         .software = "3.3", .bootloader = "blank", .spi = "original", .app = "original", .boot = "identical"},
        {.name = "cut in Phase-3 after its erase",
         .identity = {"--software", "3.3"},
         .host =
             [this] {
                 send({ACK});
                 authenticate();
                 send({0x1F, 0x2F, 0xF3, 0xD1});
                 // As with the SPI erase, the echo has to arrive before the cut, so that the
                 // bootloader is certainly erased and not merely about to be.
                 EXPECT_EQ(receiveByte(), 0xD1);
             },
         .software = "3.3", .bootloader = "blank", .spi = "original", .app = "original", .boot = "incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second simulator writes to a file of its own, so the first file stays as it was for
        // the comparison at the end.
        std::string first = dir.path() + "/first-unit.json", second = dir.path() + "/second-unit.json";
        std::vector<std::string> options = {"--serial", "0x00C0FFEE", "--state-out", first};
        options.insert(options.end(), c.identity.begin(), c.identity.end());
        start(options);
        identify();
        c.host();
        std::string report = hangUp();
        std::string state = readWholeFile(first);
        EXPECT_EQ(jsonField(state, "serialNumber"), "00C0FFEE") << state;
        EXPECT_EQ(jsonField(state, "software"), c.software);
        EXPECT_EQ(jsonField(state, "bootloader"), c.bootloader);
        EXPECT_EQ(jsonField(state, "images.spi"), c.spi);
        EXPECT_EQ(jsonField(state, "images.app"), c.app);
        EXPECT_EQ(jsonField(state, "images.boot"), c.boot);
        EXPECT_EQ(jsonField(report, "unit.software"), c.software) << report;

        // Another simulator started from the state is that unit.
        start({"--state-in", first, "--state-out", second});
        std::vector<uint8_t> reply = identify();
        EXPECT_EQ(reportedSoftware(reply), c.software);
        EXPECT_EQ(reportedBootloader(reply), c.bootloader);
        // The serial number takes bytes 5 to 10 of the reply. Its last four, 7 to 10, hold the
        // 32-bit number, and the end iterator at 11 is not included.
        std::vector<uint8_t> serial(reply.begin() + 7, reply.begin() + 11);
        for (uint8_t& b : serial) b ^= SERIAL_MASK;
        EXPECT_EQ(serial, (std::vector<uint8_t>{0x00, 0xC0, 0xFF, 0xEE}));
        send({NAK});
        hangUp();
        // The second session was declined, so the state must come out byte for byte as it went in.
        // Any field lost or rewritten on the way would show here.
        EXPECT_EQ(readWholeFile(second), state);
        sim = SimProcess();
    }
}

TEST_F(SimPeerTest, StateInIsRefusedWhenItIsNoUnitAndOptionsAfterItChangeTheUnit) {
    std::string file = dir.path() + "/unit.json";
    dir.writeFile("unit.json",
                  R"({"serialNumber": "0000ABCD", "software": "blank", "bootloader": "1.2",)"
                  R"( "images": {"spi": "incomplete", "app": "original", "boot": "original"}})");
    // The order matters: the option after --state-in replaces the file's bootloader 1.2 with 1.3,
    // while the blank software and the incomplete SPI image stay.
    start({"--state-in", file, "--bootloader", "1.3"});
    std::vector<uint8_t> reply = identify();
    EXPECT_EQ(reportedSoftware(reply), "blank");
    EXPECT_EQ(reportedBootloader(reply), "1.3");
    send({NAK});
    EXPECT_EQ(jsonField(hangUp(), "unit.images.spi"), "incomplete");

    struct Case {
        const char* name;
        const char* content;
    } refused[] = {
        {"not JSON", "serial 1234"},
        {"version not a version", R"({"serialNumber": "0000ABCD", "software": "new", "bootloader": "1.2",)"
                                  R"( "images": {"spi": "original", "app": "original", "boot": "original"}})"},
        {"image state unknown", R"({"serialNumber": "0000ABCD", "software": "3.1", "bootloader": "1.2",)"
                                R"( "images": {"spi": "half", "app": "original", "boot": "original"}})"},
        {"no images", R"({"serialNumber": "0000ABCD", "software": "3.1", "bootloader": "1.2"})"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        dir.writeFile("bad.json", c.content);
        // Runs the program directly instead of through start(), since it is expected to end with
        // code 2 and not to offer a terminal.
        ProcessOptions p;
        p.arguments = {"--state-in", dir.path() + "/bad.json"};
        std::string output;
        EXPECT_EQ(runToEnd(ZR48_SIM_BIN, p, output, 5000), 2) << output;
        EXPECT_NE(output.find("zr48-sim: --state-in: "), std::string::npos) << output;
    }
}

// A pseudo-terminal keeps what was written to it for the next program that
// opens it; a serial port drops it.
TEST_F(SimPeerTest, NextHostReadsNothingTheLastOneLeftUnread) {
    start({"--stay"});
    send({ACK});
    receive(3);
    send({ACK});
    send(receive(4));
    // Gone before the status and the identification.
    close(fd);
    // The new host opens the terminal only after session 1 has been reported, so that its bytes
    // count towards a session of its own.
    ASSERT_TRUE(waitForOutput(sim.child, "session=1", 5000)) << sim.child.output;
    fd = openPeer(sim.ptyPath);
    ASSERT_GE(fd, 0);
    send({ACK});
    // Bytes left over from the first host would come ahead of the probe reply and change these
    // three. The check that follows catches any that come behind it.
    EXPECT_EQ(peerReceive(fd, 3, REPLY_MS), (std::vector<uint8_t>{0x55, 0xAA, 0x99}));
    uint8_t extra;
    EXPECT_FALSE(peerReceive(fd, &extra, 1, 300)) << "more than the probe reply";
    std::string report = finishSim(sim);
    // The list counts from 0, so this is the second session, with only its own probe.
    EXPECT_EQ(jsonField(report, "sessions.1.probes"), "1") << report;
}

// The real updater twice against one unit left in its cradle: the second run
// finds the unit as the first left it.
TEST(SimStayTest, UnitInItsCradleAnswersTheNextRunWithWhatTheCutLeft) {
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(startSim(sim,
                         {"--stay", "--bootloader", "1.2", "--fault", "spi-erase-echo=wrong", "--linger-ms", "200",
                          "--idle-ms", "10000"},
                         dir.path()));
    ChildProcess first = startUpdaterWith({"--batch", "--yes", "--log", "first.log"}, dir.path(), sim.ptyPath,
                                          dir.path() + "/first.err");
    ASSERT_TRUE(waitForExit(first, 30000)) << first.output;
    // The fault answers the erase with a wrong echo, so the updater gives up with code 5 at a
    // point where the unit's software is already erased.
    EXPECT_EQ(first.exitCode, 5) << first.output;
    ASSERT_FALSE(waitForSimEnd(sim, 500)) << "a unit that stays answered only once";

    ChildProcess second = startUpdaterWith({"--info", "--batch", "--log", "second.log"}, dir.path(), sim.ptyPath,
                                           dir.path() + "/second.err");
    ASSERT_TRUE(waitForExit(second, 30000)) << second.output;
    EXPECT_EQ(second.exitCode, 10) << second.output;
    std::string log = readWholeFile(dir.path() + "/second.log");
    // The log prints a blank version as a number: 0xFFFFFF is 16777215 and 0xFF is 255. The text
    // is matched exactly as the updater writes it, spelling and tabs included.
    EXPECT_NE(log.find("Softwave Ver\t\t: Ver 16777215.255"), std::string::npos) << log;
    EXPECT_NE(log.find("BootLoader Ver\t\t: Ver 1.2"), std::string::npos) << log;

    std::string report = finishSim(sim);
    EXPECT_EQ(jsonField(report, "sessions.0.session"), "1") << report;
    EXPECT_EQ(jsonField(report, "sessions.0.spi"), "incomplete");
    EXPECT_EQ(jsonField(report, "sessions.0.faultsInjected"), "[\"SPI erase echoed wrongly\"]");
    EXPECT_EQ(jsonField(report, "sessions.1.identity.software"), "blank");
    EXPECT_EQ(jsonField(report, "sessions.1.faultsInjected"), "[]") << "a fault of the first session came again";
    EXPECT_EQ(jsonField(report, "sessions.1.answer"), "EE");
    EXPECT_EQ(jsonField(report, "sessions.1.violationCount"), "0");
    // A path that does not exist gives an empty string, so this proves there is no third entry.
    EXPECT_EQ(jsonField(report, "sessions.2"), "") << "a session without a host was recorded";
    // The top level stays the first session's.
    EXPECT_EQ(jsonField(report, "spi"), "incomplete");
    // identity is what the unit was when the session began, unit is what it holds at the end: 3.1
    // before the erase, blank after it.
    EXPECT_EQ(jsonField(report, "identity.software"), "3.1");
    EXPECT_EQ(jsonField(report, "unit.software"), "blank");
    EXPECT_EQ(jsonField(report, "unit.images.spi"), "incomplete");
}

}  // namespace

// zr48-sim's chaos schedules: drawn from a seed, the same every time, and
// each kind of fault met on the wire where the schedule puts it. The test
// plays the host over the simulator's terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness/json_check.h"
#include "harness/sim_peer.h"

namespace {

using namespace sim_peer;

// The steady clock keeps the measure free of changes to the system time. The cast drops fractions
// of a millisecond, so 2639.9 counts as 2639.
long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// By default a unit whose software is newer than the package: only Phase-3
// is due, so every stage of its dialogue is reached within seconds.
std::vector<std::string> chaosUnit(const std::string& seed, const std::string& profile = "all",
                                   const std::string& software = "3.3") {
    // Both the plan and the live run take their options from here, so that the schedule printed is
    // the one played.
    return {"--chaos", seed, "--chaos-profile", profile, "--software", software};
}

// Lets the simulator print its schedule instead of playing it. The exit code is handed back only
// if the caller gives a place for it.
std::string chaosPlan(const std::vector<std::string>& options, int* exitCode = nullptr) {
    ProcessOptions p;
    p.arguments = options;
    p.arguments.push_back("--chaos-plan");
    std::string output;
    int code = runToEnd(ZR48_SIM_BIN, p, output, 5000);
    if (exitCode) *exitCode = code;
    return output;
}

// The first loop checks that a schedule is repeatable and well formed, the second which kinds each
// profile can draw, and the end which options are refused.
TEST(SimChaosPlanTest, SameSeedSameScheduleAndTheProfileChoosesTheKinds) {
    std::set<std::string> plans;
    for (int seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        int code = -1;
        std::string plan = chaosPlan(chaosUnit(std::to_string(seed)), &code);
        EXPECT_EQ(code, 0);
        // A second process with the same options must print the same bytes; anything drawn from
        // time or process state would show here.
        EXPECT_EQ(plan, chaosPlan(chaosUnit(std::to_string(seed))));
        std::string error;
        EXPECT_TRUE(isStrictAsciiJson(plan, error)) << error << "\n" << plan;
        // The first newline found must also be the last character.
        EXPECT_EQ(plan.find('\n'), plan.size() - 1) << "more than one line: " << plan;
        EXPECT_EQ(jsonField(plan, "seed"), std::to_string(seed));
        plans.insert(plan);
    }
    EXPECT_EQ(plans.size(), 40u) << "seeds gave the same schedule";

    // The kinds a profile may draw, as a complete set.
    struct Case {
        const char* profile;
        std::set<std::string> kinds;
    } cases[] = {
        {"all", {"cut", "restart", "delay-under", "delay-over", "refusal", "noise"}},
        {"quick", {"cut", "restart", "refusal", "noise"}},
        {"delay", {"delay-under", "delay-over"}},
        {"noise", {"noise"}},
    };
    // A hundred seeds for each profile. As a seed fixes its schedule, the outcome does not vary
    // from one run to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        std::set<std::string> seen;
        for (int seed = 1; seed <= 100; ++seed) {
            std::string plan = chaosPlan(chaosUnit(std::to_string(seed), c.profile));
            seen.insert(jsonField(plan, "faults.0.kind"));
            // The phases are the unit's: software newer than the package.
            EXPECT_EQ(jsonField(plan, "phases"), "[\"search\",\"identification\",\"authentication\",\"Phase-3\"]");
            std::string kind = jsonField(plan, "faults.0.kind");
            if (kind == "delay-under" || kind == "delay-over") {
                long long ms = std::stoll(jsonField(plan, "faults.0.ms"));
                // With a limit of 5000 ms, a delay under it may be at most 3500 ms and one over it
                // at least 6500 ms. The delays of 2640 and 6775 ms played further down both fit.
                long long limit = std::stoll(jsonField(plan, "faults.0.limitMs"));
                // A margin no late wake-up crosses, either side of the limit.
                if (kind == "delay-under") {
                    EXPECT_LE(ms, limit - 1500) << plan;
                } else {
                    EXPECT_GE(ms, limit + 1500) << plan;
                }
            }
        }
        // Equality works both ways: a kind outside the profile fails, and so does one that none of
        // the hundred seeds drew.
        EXPECT_EQ(seen, c.kinds);
    }

    int code = -1;
    // An unknown profile name must be refused with exit code 2, not replaced by a default.
    chaosPlan({"--chaos", "1", "--chaos-profile", "everything"}, &code);
    EXPECT_EQ(code, 2);
    chaosPlan({"--software", "3.3"}, &code);
    EXPECT_EQ(code, 2) << "--chaos-plan without a seed";
}

// Adds the chaos options and the longer stretches of host dialogue to the shared peer fixture. The
// helpers work on one open terminal (fd) and one simulator (sim), so a dialogue has to call them
// in protocol order.
class SimChaosTest : public SimPeerTest {
protected:
    // Starts the simulator and opens its terminal as the host. The ASSERT macros need a function
    // returning void, and a failure leaves only this helper, not the test that called it.
    void startChaos(const std::string& seed, const std::string& profile, const std::string& software,
                    const std::string& idleMs) {
        std::vector<std::string> options = chaosUnit(seed, profile, software);
        options.insert(options.end(), {"--port-file", portFile(), "--linger-ms", "100", "--idle-ms", idleMs});
        ASSERT_TRUE(startSim(sim, options, dir.path()));
        fd = openPeer(sim.ptyPath);
        ASSERT_GE(fd, 0);
    }
    void closePeer() {
        close(fd);
        // -1 marks the terminal as closed, so the cleanup after each row does not close it twice.
        fd = -1;
    }
    // The device check; returns the status byte.
    uint8_t deviceCheck() {
        // The probe belongs to the search stage; the identification's byte count starts with the
        // second ACK. The EXPECT macros are used because the method returns a value.
        send({ACK});
        EXPECT_EQ(receive(3), (std::vector<uint8_t>{0x55, 0xAA, 0x99}));
        send({ACK});
        // The device's four check bytes go back unchanged, and the status comes only after them.
        send(receive(4));
        return receiveByte();
    }
    // Up to the first bootloader block, Phases 1 and 2 skipped.
    void bootloaderHeader() {
        // This ACK accepts the update, so it must follow identify(), which leaves the device
        // waiting for the answer.
        send({ACK});
        ASSERT_EQ(authenticate(), ACK);
        // 1F and 2F skip the first two phases and F3 opens the third. The device confirms with D1
        // before it takes the length.
        send({0x1F, 0x2F, 0xF3, 0xD1});
        ASSERT_EQ(receiveByte(), 0xD1);
        send(word(PACKAGE_BOOTLOADER_LENGTH));
        send(word(0x2100));
    }
    // Blocks 1 and 2, then block 3, whose checksum must come `heldMs` late.
    void bootloaderChecksumAfter(long long heldMs) {
        identify();
        bootloaderHeader();
        uint8_t block[256];
        // Blocks count from 1 as in the schedule, so block k starts at (k - 1) * 256: block 2 at
        // 256, block 3 at 512.
        for (int k = 1; k <= 2; ++k) {
            scramble(key, zr48_package_bootloader + (k - 1) * 256, block);
            sendBlock(block, 2, true);
        }
        scramble(key, zr48_package_bootloader + 2 * 256, block);
        // Taken before the send, so the time on the line counts too and the measure can only be
        // longer than the hold itself.
        auto sent = std::chrono::steady_clock::now();
        send(std::vector<uint8_t>(block, block + 256));
        // The wait outlasts the upper bound checked below: for 2640 ms it is 4140 ms against 3640
        // ms. A checksum that is somewhat late is therefore reported as late, not as missing.
        std::vector<uint8_t> c = peerReceive(fd, 2, int(heldMs) + 1500);
        // The checksum covers the scrambled bytes as sent, high byte first. Even 256 bytes of FF
        // add up to only 65280, so two bytes hold it.
        EXPECT_EQ(c, (std::vector<uint8_t>{uint8_t(sum(block) >> 8), uint8_t(sum(block))}));
        EXPECT_GE(elapsedMs(sent), heldMs);
        EXPECT_LT(elapsedMs(sent), heldMs + 1000);
    }
    std::string portFile() const { return dir.path() + "/port"; }
    // Session n has ended and is in the report: the host's last byte was read,
    // not left on the line when the simulator is stopped.
    void waitForSession(int n) {
        EXPECT_TRUE(waitForOutput(sim.child, " session=" + std::to_string(n) + " ", 5000)) << sim.child.output;
    }
};

// Each row first asks for the schedule and compares it with what the row expects, then plays the
// host's side against a live simulator and checks the report. A change in how schedules are drawn
// thus fails at the plan, not somewhere in a dialogue.
TEST_F(SimChaosTest, EachKindMeetsTheWireWhereTheScheduleSaysAndFiresOnce) {
    struct Case {
        const char* name;
        // Picked so that the draw gives exactly the fault below; if the draw changes, the row
        // needs another seed.
        const char* seed;
        // The schedule as drawn: kind, phase, block ("" outside blocks), byte.
        const char* kind;
        const char* phase;
        const char* block;
        // Counted from 1 in the fault's own direction, within the block or else within the stage.
        // Byte 153 of a block is therefore block[152].
        const char* byte;
        // Runs after startChaos(). It captures the fixture, not a copy of fd, so it can close and
        // reopen the terminal.
        std::function<void()> host;
        // Gets the finished report, once the simulator has ended.
        std::function<void(const std::string& report)> check;
        // Host silence that ends a session.
        const char* idleMs = "10000";
        const char* software = "3.3";
        const char* blindSpot = "false";
        const char* profile = "all";
    } cases[] = {
        {.name = "a changed byte of the identification, towards the host",
         .seed = "112", .kind = "noise", .phase = "identification", .block = "", .byte = "7",
         .host =
             [this] {
                 std::vector<uint8_t> reply = identify();
                 // Device byte 7 of the stage: after the check bytes, the status and
                 // the software version's first byte comes its second, 00 masked.
                 EXPECT_EQ(reply[1], uint8_t(SOFTWARE_VERSION_MASK));
                 // Only the 0x80 bit differs from the masked zero, while the byte before it
                 // arrives intact. reply[0] is the status.
                 EXPECT_EQ(reply[2], uint8_t(SOFTWARE_VERSION_MASK ^ 0x80));
                 // NAK (EE) declines the update and so closes the session in order.
                 send({NAK});
             },
         .check = [](const std::string& report) { EXPECT_EQ(jsonField(report, "violationCount"), "0"); }},
        {.name = "a lost byte of the probe reply",
         .seed = "70", .kind = "noise", .phase = "search", .block = "", .byte = "1",
         .host =
             [this] {
                 send({ACK});
                 // With its first byte lost, the reply is two bytes long. The read wants three,
                 // runs out of time and gives back nothing.
                 EXPECT_EQ(peerReceive(fd, 3, 1000), std::vector<uint8_t>()) << "three bytes came";
             },
         .check = [](const std::string& report) { EXPECT_EQ(jsonField(report, "bytesToHost"), "2"); }},
        {.name = "a changed byte from the host",
         .seed = "55", .kind = "noise", .phase = "identification", .block = "", .byte = "1",
         .host =
             [this] {
                 identify();
                 send({NAK});
             },
         .check =
             [](const std::string& report) {
                 // Byte 1 from the host in this stage is the ACK after the probe reply. AA with
                 // bit 0x40 changed is EA, which the device records as the host's violation.
                 EXPECT_EQ(jsonField(report, "violations"), "[\"device check: expected AA, got EA\"]");
             }},
        {.name = "a lost byte of a block: the device answers for what came",
         .seed = "323", .kind = "noise", .phase = "Phase-3", .block = "1", .byte = "153",
         .host =
             [this] {
                 identify();
                 bootloaderHeader();
                 uint8_t block[256];
                 scramble(key, zr48_package_bootloader, block);
                 send(std::vector<uint8_t>(block, block + 256));
                 std::vector<uint8_t> c = receive(2);
                 // The device adds up the 255 bytes it got, so its sum is short by exactly the
                 // value of the lost byte.
                 EXPECT_EQ(uint32_t(c[0]) << 8 | c[1], sum(block) - block[152]);
                 // NAK turns the checksum down and the same block goes out again. The fault is
                 // spent by then, so the second sum must be the full one.
                 send({NAK});
                 send(std::vector<uint8_t>(block, block + 256));
                 c = receive(2);
                 EXPECT_EQ(uint32_t(c[0]) << 8 | c[1], sum(block)) << "the resent block was damaged too";
             },
         .check =
             [](const std::string& report) {
                 // A block that came short counts as a resend, but not as a rejected checksum.
                 EXPECT_EQ(jsonField(report, "phase3.checksumsRejected"), "0");
                 EXPECT_EQ(jsonField(report, "phase3.resends"), "1");
                 EXPECT_EQ(jsonField(report, "violationCount"), "0");
             }},
        {.name = "a changed byte of a block: rejected, sent again",
         .seed = "12143", .kind = "noise", .phase = "Phase-3", .block = "4", .byte = "30",
         .host =
             [this] {
                 identify();
                 bootloaderHeader();
                 uint8_t block[256];
                 // Blocks 1 to 3 must pass undamaged, as the fault waits for block 4, which starts
                 // at offset 768.
                 for (int k = 1; k <= 3; ++k) {
                     scramble(key, zr48_package_bootloader + (k - 1) * 256, block);
                     sendBlock(block, 2, true);
                 }
                 scramble(key, zr48_package_bootloader + 3 * 256, block);
                 send(std::vector<uint8_t>(block, block + 256));
                 std::vector<uint8_t> c = receive(2);
                 // Byte 30 is block[29]. Changing its bit 0x02 moves the sum by 2 either way: 10
                 // would arrive as 12 and add 2.
                 EXPECT_EQ(uint32_t(c[0]) << 8 | c[1], sum(block) - block[29] + (block[29] ^ 0x02));
                 send({NAK});
                 send(std::vector<uint8_t>(block, block + 256));
                 c = receive(2);
                 EXPECT_EQ(uint32_t(c[0]) << 8 | c[1], sum(block));
             },
         .check =
             [](const std::string& report) {
                 EXPECT_EQ(jsonField(report, "phase3.resends"), "1");
                 // The host owed the rejection: no violation, before or after.
                 EXPECT_EQ(jsonField(report, "violations"), "[]");
                 EXPECT_EQ(jsonField(report, "violationsBeforeFault"), "0");
             }},
        // The configuration segment goes byte by byte, with no checksum.
        {.name = "a changed byte the device cannot tell: the protocol's blind spot",
         .seed = "704", .kind = "noise", .phase = "Phase-1", .block = "", .byte = "43",
         .host =
             [this] {
                 identify();
                 send({ACK});
                 ASSERT_EQ(authenticate(), ACK);
                 // All three phases run to their end as if nothing had happened; the host gets no
                 // sign of the changed byte. Only the comparison of images in the report shows it.
                 spiPhase(2);
                 applicationPhase(0);
                 bootloaderPhase(2);
             },
         .check =
             [](const std::string& report) {
                 EXPECT_EQ(jsonField(report, "phase1.segments.1.bytesDiffering"), "1");
                 EXPECT_EQ(jsonField(report, "spi"), "different");
                 EXPECT_EQ(jsonField(report, "imagesIdentical"), "false");
                 EXPECT_EQ(jsonField(report, "chaos.blindSpot"), "true");
                 // The device took the image whole: it reports the package's software.
                 EXPECT_EQ(jsonField(report, "unit.software"), "3.2");
                 EXPECT_EQ(jsonField(report, "unit.images.spi"), "different");
             },
         .software = "3.1", .blindSpot = "true"},
        {.name = "the cable pulled, the unit back on a new port",
         .seed = "36", .kind = "cut", .phase = "identification", .block = "", .byte = "6",
         .host =
             [this] {
                 identify();
                 send({NAK});
                 uint8_t b;
                 // The NAK was host byte 6 of the stage, after one ACK and four echoes, and that
                 // is where the cable goes.
                 EXPECT_FALSE(peerReceive(fd, &b, 1, 1000));
                 closePeer();
                 bool back = false;
                 // Up to 100 waits of 100 ms, so ten seconds for the new path. The newline in
                 // front keeps a path at the very start of the output from matching.
                 for (int i = 0; i < 100 && !back; ++i) back = waitForOutput(sim.child, "\n/dev/", 100);
                 ASSERT_TRUE(back) << sim.child.output;
                 // The + 1 steps over the newline, so the path runs from its slash to the end of
                 // its line.
                 size_t at = sim.child.output.find("\n/dev/") + 1;
                 std::string path = sim.child.output.substr(at, sim.child.output.find('\n', at) - at);
                 EXPECT_EQ(readWholeFile(portFile()), path + "\n");
                 fd = openPeer(path);
                 ASSERT_GE(fd, 0);
                 identify();
                 send({NAK});
                 // Without this wait the simulator could be stopped before it has read the NAK,
                 // and the second session would lack its answer.
                 waitForSession(2);
             },
         .check =
             [this](const std::string& report) {
                 // The path found by the host's part is local to it, so it is read again from the
                 // port file, less its newline.
                 std::string path = readWholeFile(portFile());
                 path.pop_back();
                 EXPECT_EQ(jsonField(report, "sessions.0.end"), "cable-pulled");
                 EXPECT_EQ(jsonField(report, "sessions.0.comeback"), path);
                 EXPECT_EQ(jsonField(report, "chaos.comeback"), path);
                 EXPECT_EQ(jsonField(report, "sessions.1.answer"), "EE");
             }},
        {.name = "the cable pulled for good",
         .seed = "69", .kind = "cut", .phase = "identification", .block = "", .byte = "6",
         .host =
             [this] {
                 identify();
                 send({NAK});
                 // With no comeback in the schedule the simulator has to end unasked, before
                 // finishSim() is called.
                 EXPECT_TRUE(waitForSimEnd(sim, 3000)) << "the simulator outlived its cable";
             },
         .check =
             [](const std::string& report) {
                 EXPECT_EQ(jsonField(report, "end"), "cable-pulled");
                 EXPECT_EQ(jsonField(report, "chaos.comeback"), "null");
                 // jsonField gives an empty string for an entry that is not there: no second
                 // session was opened.
                 EXPECT_EQ(jsonField(report, "sessions.1"), "");
             }},
        {.name = "a restart: deaf, then the probe again",
         .seed = "38", .kind = "restart", .phase = "authentication", .block = "", .byte = "6",
         .host =
             [this] {
                 identify();
                 send({ACK});
                 // Host bytes 1 to 3 of the stage, each answered by one byte that has to be read
                 // before the next is sent.
                 for (uint8_t b : {0x55, 0xAA, 0x99}) {
                     send({b});
                     receive(1);
                 }
                 // Host bytes 4, 5 and 6 of the stage: challenge echoes.
                 for (int i = 0; i < 3; ++i) send({receiveByte()});
                 uint8_t b;
                 EXPECT_FALSE(peerReceive(fd, &b, 1, 1000)) << "the device went on after its restart";
                 // The rest of its 2024 ms deaf, and a silence that ends a waiting
                 // session: the host's last dialogue may still come after it.
                 usleep(2500 * 1000);
                 // About 3500 ms have passed since the restart, more than the 2024 ms deaf plus
                 // the 800 ms idle limit. 0x12 is no probe: the device ignores it, counts it and
                 // answers the ACK behind it.
                 send({0x12, ACK});
                 EXPECT_EQ(receive(3), (std::vector<uint8_t>{0x55, 0xAA, 0x99}));
             },
         .check =
             [](const std::string& report) {
                 EXPECT_EQ(jsonField(report, "sessions.0.end"), "restart");
                 EXPECT_EQ(jsonField(report, "sessions.1.afterRestart"), "true");
                 EXPECT_EQ(jsonField(report, "sessions.1.bytesIgnored"), "1");
                 EXPECT_EQ(jsonField(report, "sessions.1.probes"), "1");
                 EXPECT_EQ(jsonField(report, "sessions.1.violationCount"), "0");
             },
         .idleMs = "800"},
        {.name = "a delay under a limit: a bootloader checksum held 2640 of 5000 ms",
         .seed = "49", .kind = "delay-under", .phase = "Phase-3", .block = "3", .byte = "1",
         .host = [this] { bootloaderChecksumAfter(2640); },
         .check = [](const std::string& report) { EXPECT_EQ(jsonField(report, "chaos.faults.0.limitMs"), "5000"); },
         .profile = "delay-under"},
        {.name = "a delay over a limit: a bootloader checksum held 6775 ms",
         .seed = "49", .kind = "delay-over", .phase = "Phase-3", .block = "3", .byte = "1",
         .host = [this] { bootloaderChecksumAfter(6775); },
         .check = [](const std::string& report) { EXPECT_EQ(jsonField(report, "chaos.faults.0.limitMs"), "5000"); },
         .profile = "delay-over"},
        {.name = "a refusal, in the first session only",
         .seed = "48", .kind = "refusal", .phase = "identification", .block = "", .byte = "",
         .host =
             [this] {
                 EXPECT_EQ(deviceCheck(), 0xDD);
                 // Closing and reopening the same terminal starts the second session; unlike after
                 // a cut, the path stays the same.
                 closePeer();
                 fd = openPeer(sim.ptyPath);
                 ASSERT_GE(fd, 0);
                 EXPECT_EQ(deviceCheck(), 0x00);
                 // After a good status fourteen more bytes follow, and only then is the answer
                 // due.
                 receive(14);
                 send({NAK});
                 waitForSession(2);
             },
         .check =
             [](const std::string& report) {
                 EXPECT_EQ(jsonField(report, "chaos.faults.0.fault"), "device-fault");
                 EXPECT_EQ(jsonField(report, "chaos.faults.0.what"), "status DEVICE_FAULT");
                 // The schedule was used up by the first session, so the second must run without a
                 // fault.
                 EXPECT_EQ(jsonField(report, "sessions.1.faultsInjected"), "[]");
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string plan = chaosPlan(chaosUnit(c.seed, c.profile, c.software));
        ASSERT_EQ(jsonField(plan, "faults.0.kind"), c.kind) << plan;
        ASSERT_EQ(jsonField(plan, "faults.0.phase"), c.phase) << plan;
        ASSERT_EQ(jsonField(plan, "faults.0.block"), c.block) << plan;
        ASSERT_EQ(jsonField(plan, "faults.0.byte"), c.byte) << plan;
        startChaos(c.seed, c.profile, c.software, c.idleMs);
        // A failed ASSERT inside the host's part leaves only that function; the simulator is still
        // stopped and its report checked.
        c.host();
        std::string report = finishSim(sim);
        // Holds for each row, also those with a second session: the fault belongs to the first.
        EXPECT_EQ(jsonField(report, "chaos.faults.0.session"), "1") << report;
        EXPECT_EQ(jsonField(report, "chaos.faults.0.kind"), c.kind);
        EXPECT_EQ(jsonField(report, "chaos.faults.0.byte"), c.byte);
        EXPECT_EQ(jsonField(report, "blindSpot"), c.blindSpot);
        c.check(report);
        if (fd >= 0) closePeer();
        // The rows share one fixture. Old output left in sim could satisfy the next row's wait for
        // a session or a new path.
        sim = SimProcess();
    }
}

}  // namespace

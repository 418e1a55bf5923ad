// The link over real pseudo-terminals: the test plays the device at the
// master side of each pair. Where a limit of a minute is in the way, the
// platform's clock runs a thousand times fast (a virtual millisecond is a real
// microsecond); all I/O is the platform's own.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/catalogue.h"
#include "console/halt.h"
#include "console/output.h"
#include "harness/pty_pair.h"
#include "link/device_search.h"
#include "link/link_environment.h"
#include "link/protocol_codes.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "support/fake_link.h"
#include "support/run_state.h"

namespace {

const std::vector<uint8_t> RIGHT_REPLY = {0x55, 0xAA, 0x99};
const std::vector<uint8_t> WRONG_REPLY = {0x55, 0xAA, 0x98};

int64_t monotonicMicroseconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A pseudo-terminal pair; the test holds the master.
struct Pty : PtyPair {
    void send(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // What the host sent, up to `count` bytes within timeoutMs.
    std::vector<uint8_t> take(size_t count, int timeoutMs = 2000) const {
        std::vector<uint8_t> got;
        int64_t end = monotonicMicroseconds() + int64_t(timeoutMs) * 1000;
        while (got.size() < count) {
            int left = int((end - monotonicMicroseconds()) / 1000);
            if (left <= 0) break;
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = read(master, buf, std::min(sizeof buf, count - got.size()));
            if (n > 0) got.insert(got.end(), buf, buf + n);
            else usleep(1000);   // the slave is closed for the moment
        }
        return got;
    }
};

// A device on a pty that answers every probe request with `reply`, and
// writes down when it saw each one.
struct ProbeAnswerer {
    ProbeAnswerer(const Pty& pty, std::vector<uint8_t> reply, std::atomic<int>& sequence)
        : thread([this, &pty, reply, &sequence] {
              while (!stop) {
                  pollfd p = {pty.master, POLLIN, 0};
                  if (poll(&p, 1, 5) <= 0) continue;
                  uint8_t b;
                  if (read(pty.master, &b, 1) != 1) {
                      usleep(200);   // the slave is closed between opens
                      continue;
                  }
                  if (b != ACK) continue;
                  {
                      std::lock_guard<std::mutex> lock(mutex);
                      probes.push_back(++sequence);
                  }
                  if (!reply.empty() && write(pty.master, reply.data(), reply.size()) < 0) break;
              }
          }) {}
    ~ProbeAnswerer() {
        stop = true;
        thread.join();
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return probes;
    }

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<int> probes;
    std::thread thread;
};

// The platform with a clock a thousand times fast.
std::vector<std::string> (*listedPorts)() = platformListPorts;
const LinkEnvironment FAST_CLOCK = {
    [] { return listedPorts(); },
    platformOpenPort,
    platformSetTimeouts,
    platformConfigureLine,
    platformRead,
    platformWrite,
    platformClosePort,
    // The wait is given in the clock's milliseconds.
    [](PortHandle port, uint32_t ms) { platformWaitForInput(port, ms / 1000 + 1); },
    platformLastError,
    [] { return uint32_t(monotonicMicroseconds()); },
    [] { return int64_t(monotonicMicroseconds() / 1000); },
    [](uint32_t ms) { usleep(ms); },
};

// The platform, with the port list given by the test.
const LinkEnvironment LISTED_PORTS = {
    [] { return listedPorts(); },
    platformOpenPort,
    platformSetTimeouts,
    platformConfigureLine,
    platformRead,
    platformWrite,
    platformClosePort,
    platformWaitForInput,
    platformLastError,
    platformTickCount,
    platformSecondsClock,
    platformSleepMilliseconds,
};

std::vector<std::string> testPorts;

[[noreturn]] void throwHalt() { throw RunHalted{}; }

class PtyLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetRunState();
        console().clear();
        setConsoleSink(capture);
        setHaltHook(throwHalt);
        language = Language::English;
        selectCatalogue();
        timingArmed = true;
        testPorts.clear();
        listedPorts = [] { return testPorts; };
        setLinkEnvironment(&LISTED_PORTS);
        ASSERT_FALSE(device.path.empty());
    }
    void TearDown() override {
        closePort();
        setLinkEnvironment(nullptr);
        setHaltHook(nullptr);
        resetRunState();
    }

    void openDevicePort(const Pty& pty) {
        portHandle = openPort(pty.path, LINK_BAUD_RATE);
        ASSERT_NE(portHandle, INVALID_PORT);
        ASSERT_FALSE(portOpenFailed);
    }

    bool search() {
        try {
            searchDevice();
            return true;
        } catch (const RunHalted&) {
            return false;
        }
    }

    static std::string& console() {
        static std::string text;
        return text;
    }
    static void capture(const char* text, size_t length) { console().append(text, length); }

    Pty device;
};

TEST_F(PtyLinkTest, ProbeOnARealPort) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        bool fastClock;
        bool found;
    } cases[] = {
        {"right reply", RIGHT_REPLY, false, true},
        {"55 AA 98", WRONG_REPLY, false, false},
        {"silence", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        setLinkEnvironment(c.fastClock ? &FAST_CLOCK : &LISTED_PORTS);
        searching = true;
        openDevicePort(pty);
        std::atomic<int> sequence{0};
        bool found;
        {
            ProbeAnswerer answerer(pty, c.reply, sequence);
            found = probeDevice();
            EXPECT_EQ(answerer.seen().size(), 1u);
        }
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(portHandle != INVALID_PORT, c.found);
        EXPECT_EQ(linkFailed, c.reply.empty());
        EXPECT_EQ(console(), "");
        closePort();
    }
}

TEST_F(PtyLinkTest, SearchGoesFromTheLastPortToTheFirstAndSkipsAHeldPort) {
    Pty first, second, held;
    int holder = held.openTerminal(false);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    testPorts = {first.path, second.path, held.path, device.path};
    std::atomic<int> sequence{0};
    ProbeAnswerer atFirst(first, RIGHT_REPLY, sequence);
    ProbeAnswerer atSecond(second, WRONG_REPLY, sequence);
    ProbeAnswerer atLast(device, WRONG_REPLY, sequence);

    ASSERT_TRUE(search());
    EXPECT_EQ(console(), "Search ZR48.\n........");
    EXPECT_EQ(atLast.seen(), std::vector<int>{1});
    EXPECT_EQ(atSecond.seen(), std::vector<int>{2});
    EXPECT_EQ(atFirst.seen(), std::vector<int>{3});
    EXPECT_EQ(held.take(1, 50).size(), 0u);   // the held port got nothing
    EXPECT_EQ(currentTimeoutProfile(), TimeoutProfile::Transfer);
    close(holder);
}

TEST_F(PtyLinkTest, NoAnswerOnAnyPortEndsInTheReconnectBlock) {
    setLinkEnvironment(&FAST_CLOCK);
    Pty other;
    testPorts = {other.path, device.path};
    std::atomic<int> sequence{0};
    ProbeAnswerer a(other, WRONG_REPLY, sequence);
    ProbeAnswerer b(device, WRONG_REPLY, sequence);

    ASSERT_FALSE(search());
    const std::string block =
        "\n========================================================\n"
        "No search to ZR48!! Follow the steps below to reconnect\n\n"
        "\t1.Make sure the USB cable is connected\n"
        "\t2.Reboot the ZR48\n"
        "\t3.wait to 30seconds\n"
        "\t4.Reboot the ZR48's Updata Softwave to reSearch ZR48\n"
        "\n========================================================\n";
    const std::string head = "Search ZR48.\n";
    ASSERT_GT(console().size(), head.size() + block.size());
    EXPECT_EQ(console().substr(0, head.size()), head);
    EXPECT_EQ(console().substr(console().size() - block.size()), block);
    std::string dots = console().substr(head.size(), console().size() - head.size() - block.size());
    EXPECT_EQ(dots, std::string(dots.size(), '.'));
    EXPECT_EQ(dots.size() % 4, 0u);   // whole passes over both ports
    EXPECT_FALSE(a.seen().empty());
    EXPECT_FALSE(b.seen().empty());
}

TEST_F(PtyLinkTest, ByteFFIsAByteAndSilenceIsATimeOut) {
    openDevicePort(device);
    applyTransferTimeouts();
    device.send({0xFF, 0x00});
    EXPECT_EQ(receiveByte(), 255);
    EXPECT_EQ(receiveByte(), 0);
    EXPECT_FALSE(linkFailed);

    setLinkEnvironment(&FAST_CLOCK);
    EXPECT_EQ(receiveByte(), RECEIVE_TIMED_OUT);
    EXPECT_TRUE(linkFailed);
    EXPECT_EQ(console(), "ErrorCode_13\n");
}

TEST_F(PtyLinkTest, EveryByteValueCrossesUnchangedBothWays) {
    openDevicePort(device);
    applyTransferTimeouts();
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);

    ASSERT_TRUE(writeBlock(all.data(), uint32_t(all.size()), false));
    EXPECT_EQ(device.take(256), all);
    // XON, XOFF, CR, LF, ^C and DEL one at a time as well.
    const std::vector<uint8_t> special = {0x11, 0x13, 0x0D, 0x0A, 0x03, 0x7F, 0x00, 0xFF};
    for (uint8_t b : special) sendByte(b);
    EXPECT_EQ(device.take(special.size()), special);

    device.send(all);
    std::vector<uint8_t> received;
    for (int i = 0; i < 256; ++i) received.push_back(uint8_t(receiveByte()));
    EXPECT_EQ(received, all);
    EXPECT_FALSE(linkFailed);
    // Nothing echoed back or added on the way.
    EXPECT_TRUE(device.take(1, 50).empty());
    setLinkEnvironment(&FAST_CLOCK);
    EXPECT_EQ(receiveByte(), RECEIVE_TIMED_OUT);
}

std::vector<uint32_t> writeSizes;
IoResult recordingWrite(PortHandle port, const uint8_t* data, uint32_t length) {
    IoResult r = platformWrite(port, data, length);
    writeSizes.push_back(r.count);
    return r;
}

TEST_F(PtyLinkTest, BlocksTakenInPiecesArriveOnceAndInOrder) {
    LinkEnvironment recording = LISTED_PORTS;
    recording.write = recordingWrite;
    setLinkEnvironment(&recording);
    writeSizes.clear();
    openDevicePort(device);
    applyTransferTimeouts();

    // More than the pty holds: the device stops reading for longer than the
    // platform's 500 ms write limit, so some writes come back part done.
    constexpr uint32_t BLOCKS = 1024;
    std::vector<uint8_t> stream(BLOCKS * BLOCK_SIZE);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 31 + i / 256);
    std::vector<uint8_t> arrived;
    std::thread reader([&] {
        usleep(700000);
        arrived = device.take(stream.size(), 10000);
    });
    bool allWritten = true;
    for (uint32_t b = 0; b < BLOCKS; ++b) allWritten &= writeBlock(stream.data() + b * BLOCK_SIZE, BLOCK_SIZE, false);
    reader.join();
    EXPECT_TRUE(allWritten);
    EXPECT_TRUE(arrived == stream);
    bool partial = false;
    for (uint32_t n : writeSizes) partial |= n < BLOCK_SIZE;
    EXPECT_TRUE(partial);
    EXPECT_EQ(console(), "");
}

int readCalls = 0;
IoResult countingRead(PortHandle port, uint8_t* data, uint32_t length) {
    ++readCalls;
    return platformRead(port, data, length);
}

// A reply that takes longer than a read's millisecond is waited for once and
// read once: no read that runs out empty and costs a wake-up of its own.
TEST_F(PtyLinkTest, AReplyIsWaitedForOnceAndReadOnce) {
    LinkEnvironment counting = LISTED_PORTS;
    counting.read = countingRead;
    setLinkEnvironment(&counting);
    openDevicePort(device);
    applyTransferTimeouts();
    for (int delayMs : {0, 5, 30}) {
        SCOPED_TRACE(delayMs);
        readCalls = 0;
        std::thread late([&] {
            usleep(useconds_t(delayMs) * 1000);
            device.send({0x5A});
        });
        EXPECT_EQ(receiveByteBlocking(), 0x5A);
        late.join();
        EXPECT_EQ(readCalls, 1);
    }
    EXPECT_FALSE(linkFailed);
}

// Written to once the host is inside its first wait, just before it stops.
int hostStoppingFd = -1;
void stopInFirstWait(PortHandle port, uint32_t maxMilliseconds) {
    if (hostStoppingFd >= 0) {
        (void)!write(hostStoppingFd, "s", 1);
        hostStoppingFd = -1;
        raise(SIGSTOP);
    }
    platformWaitForInput(port, maxMilliseconds);
}

// The host is stopped (as a loaded machine may leave a process unscheduled)
// inside a receive of 1 s; the byte comes meanwhile, and the host wakes past
// the limit. The byte goes with the time-out: the next receive times out too.
TEST_F(PtyLinkTest, AByteThatCameWhileTheHostWasStoppedGoesWithTheTimeOut) {
    openDevicePort(device);
    applyTransferTimeouts();
    int stopping[2], results[2];
    ASSERT_EQ(pipe(stopping), 0);
    ASSERT_EQ(pipe(results), 0);
    struct Reaped {
        pid_t pid;
        // A host left stopped by a failed assertion is not left behind.
        ~Reaped() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } host{fork()};
    ASSERT_GE(host.pid, 0);
    if (host.pid == 0) {
        LinkEnvironment stoppingHost = LISTED_PORTS;
        stoppingHost.waitForInput = stopInFirstWait;
        setLinkEnvironment(&stoppingHost);
        hostStoppingFd = stopping[1];
        int32_t received[2];
        received[0] = receiveByteWithin(1);
        received[1] = receiveByteWithin(1);
        (void)!write(results[1], received, sizeof received);
        _exit(0);
    }
    close(stopping[1]);
    close(results[1]);
    char mark;
    ASSERT_EQ(read(stopping[0], &mark, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(host.pid, &status, WUNTRACED), host.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    device.send({0x42});
    usleep(1200000);   // past the host's limit, which began before it stopped
    kill(host.pid, SIGCONT);

    int32_t received[2] = {0, 0};
    EXPECT_EQ(read(results[0], received, sizeof received), ssize_t(sizeof received));
    ASSERT_EQ(waitpid(host.pid, &status, 0), host.pid);
    host.pid = 0;
    EXPECT_EQ(received[0], RECEIVE_TIMED_OUT);
    EXPECT_EQ(received[1], RECEIVE_TIMED_OUT);
    close(stopping[0]);
    close(results[0]);
}

TEST_F(PtyLinkTest, APortHeldElsewhereIsSkippedSilentlyAndFreeAfterClose) {
    int holder = device.openTerminal(false);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(openPort(device.path, LINK_BAUD_RATE), INVALID_PORT);
    EXPECT_TRUE(portOpenFailed);
    close(holder);

    openDevicePort(device);
    // While we hold it, nobody else gets it.
    holder = device.openTerminal(false);
    ASSERT_GE(holder, 0);
    EXPECT_NE(flock(holder, LOCK_EX | LOCK_NB), 0);
    close(holder);

    closePort();
    holder = device.openTerminal(false);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    close(holder);
    EXPECT_EQ(console(), "");
}

TEST_F(PtyLinkTest, AVanishedPortFailsAtOnceInsteadOfWaitingOutTheLimit) {
    openDevicePort(device);
    applyTransferTimeouts();
    device.closeMaster();
    int64_t start = monotonicMicroseconds();
    EXPECT_EQ(receiveByte(), RECEIVE_TIMED_OUT);
    EXPECT_EQ(receiveByteBlocking(), RECEIVE_TIMED_OUT);
    EXPECT_LT(monotonicMicroseconds() - start, 1000000);   // not a minute
    EXPECT_EQ(console(), "ErrorCode_13\nErrorCode_13\n");

    console().clear();
    setLinkEnvironment(&FAST_CLOCK);
    sendByte(ACK);
    EXPECT_EQ(console(), "SendCommand:: WriteFile error\nErrorCode_14,170\n");
    uint8_t block[BLOCK_SIZE] = {};
    console().clear();
    EXPECT_FALSE(writeBlock(block, BLOCK_SIZE, false));
    EXPECT_EQ(console().substr(0, 25), "sendBuf: WriteFile error\n");
}

}  // namespace
#endif

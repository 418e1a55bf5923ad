// The byte transport's limits, waits and messages on a virtual clock.
#include <gtest/gtest.h>

#include "link/protocol_codes.h"
#include "link/transport.h"
#include "link_virtual_port.h"

namespace {

// Drives the byte-level receives and sends, the block write and the seconds wait against scripted
// ports on a virtual clock, so limits of minutes cost no real time. A typical test opens a port
// with openDevice, scripts when it yields or takes bytes, sets run-wide switches such as
// timingArmed and searching, makes the call, then compares the result, the elapsed ticks and the
// captured console text. The switches, linkFailed and the console outlive a single call, so the
// loops over cases set up afresh whatever the next call depends on.
class TransportTest : public VirtualLinkTest {};

// Both texts end in their newline, so copies of the first followed by the second can be compared
// with the whole console text.
const std::string WRITE_ERROR = "sendBuf: WriteFile error\n";
const std::string STALLED = "sendBuf: port took nothing for 30s, block given up\n";

// The search goes on one character after each hit. WRITE_ERROR cannot overlap itself, so each
// printed line counts once.
size_t countOf(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

// Zero times gives an empty string, so a run without write errors is expected to print STALLED
// alone.
std::string repeated(const std::string& line, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += line;
    return text;
}

// Lets a table row choose the receive call, so the same limits are checked through each of the
// three entry points.
enum class Receive { Byte, Within5, Blocking };

int32_t receive(Receive kind) {
    switch (kind) {
        case Receive::Byte: return receiveByte();
        // The argument is in seconds, while the tables count in milliseconds: 5 here is the 5000
        // of the rows.
        case Receive::Within5: return receiveByteWithin(5);
        case Receive::Blocking: return receiveByteBlocking();
    }
    return 0;
}

// One scripted byte, or silence, and what the receive must make of it. An expected value of -1
// also means that linkFailed must be set.
struct ReceiveCase {
    const char* name;
    Receive kind;
    // When false, the ordinary limits do not apply: a 5 s receive still takes a byte that comes
    // after 90000 ms, and silence ends at UNARMED_LIMIT_MS.
    bool armed;
    bool searching;
    // Signed and wider than a tick, so that -1 stays apart from every real delay.
    int64_t arrivesAfterMs;   // -1: the device stays silent
    uint8_t value;
    int32_t expected;
    // Exact, not an upper bound: the clock moves in whole virtual milliseconds, so one wait too
    // many shows.
    uint32_t returnsAfterMs;
    const char* message;
};

// The limit itself is still in time. A byte at 60000 is returned; one at 60001 is read and thrown
// away, and as reading a waiting byte does not move the clock, that call ends at 60001. The values
// 0x00 and 0xFF are here because a byte must stay distinct from the -1 of a time-out.
const ReceiveCase RECEIVE_CASES[] = {
    {"byte at the limit", Receive::Byte, true, false, 60000, 0x42, 0x42, 60000, ""},
    {"byte just past the limit is dropped", Receive::Byte, true, false, 60001, 0x42, -1, 60001, "ErrorCode_13\n"},
    // Silence: the read after the wait finds nothing in its millisecond.
    {"silence", Receive::Byte, true, false, -1, 0, -1, 60002, "ErrorCode_13\n"},
    {"0xFF is a byte", Receive::Byte, true, false, 0, 0xFF, 255, 0, ""},
    {"zero is a byte", Receive::Byte, true, false, 3, 0x00, 0, 3, ""},
    {"silence while searching", Receive::Byte, true, true, -1, 0, -1, 60002, ""},
    {"within 5 s at 5000", Receive::Within5, true, false, 5000, 0x17, 0x17, 5000, ""},
    {"within 5 s silence", Receive::Within5, true, false, -1, 0, -1, 5002, "ErrorCode_13\n"},
    {"unarmed: a late byte still comes", Receive::Byte, false, false, 200000, 0x33, 0x33, 200000, ""},
    {"unarmed within: no 5 s limit", Receive::Within5, false, false, 90000, 0x34, 0x34, 90000, ""},
    {"unarmed silence ends at the bound", Receive::Byte, false, false, -1, 0, -1, UNARMED_LIMIT_MS + 2,
     "ErrorCode_13\n"},
    {"blocking: a byte after a minute", Receive::Blocking, true, false, 110000, 0x5A, 0x5A, 110000, ""},
    {"blocking silence ends at the bound", Receive::Blocking, false, false, -1, 0, -1,
     BLOCKING_RECEIVE_LIMIT_MS + 2, "ErrorCode_13\n"},
};

TEST_F(TransportTest, ReceiveLimitsAreStrictAndSurviveTheCounterWrap) {
    // The second start reaches 0xFFFFFFFF after 2000 ms and is 0 one millisecond later, so the
    // rows that wait for seconds or minutes cross the wrap.
    for (uint32_t start : {1000u, 0xFFFFFFFFu - 2000u}) {
        for (const ReceiveCase& c : RECEIVE_CASES) {
            SCOPED_TRACE(std::string(c.name) + " from tick " + std::to_string(start));
            // openPort refuses a port that is still open, and a kept port would also bring along
            // its old arrivals. Clearing the map gives each case a new, closed device.
            link.ports.clear();
            VirtualPort& port = openDevice();
            link.now = start;
            // The sum may wrap just as the clock does. The port compares ticks by their signed
            // difference, so a wrapped arrival time still lies ahead.
            if (c.arrivesAfterMs >= 0) port.arrivals.push_back({start + uint32_t(c.arrivesAfterMs), c.value});
            timingArmed = c.armed;
            searching = c.searching;
            linkFailed = false;
            console().clear();

            EXPECT_EQ(receive(c.kind), c.expected);
            // Unsigned subtraction gives the elapsed time across the wrap too: from 0xFFFFF82F,
            // 60000 ms later the clock shows 57999, and the difference is 60000 again.
            EXPECT_EQ(link.now - start, c.returnsAfterMs);
            EXPECT_EQ(console(), c.message);
            // A time-out during the search prints nothing but is still recorded here, which is how
            // a caller can tell it happened.
            EXPECT_EQ(linkFailed, c.expected == -1);
        }
    }
}

TEST_F(TransportTest, AFailedPortEndsEveryReceiveAtOnce) {
    for (Receive kind : {Receive::Byte, Receive::Within5, Receive::Blocking}) {
        for (bool armed : {true, false}) {
            // Gives each pair its own number from 0 to 5; Within5 while armed, for example, is 3.
            SCOPED_TRACE(int(kind) * 2 + armed);
            link.ports.clear();
            openDevice().dead = true;
            // Both settings matter: an unarmed receive has the longer bound, and a failed port
            // must cut that short as well.
            timingArmed = armed;
            linkFailed = false;
            console().clear();
            uint32_t start = link.now;
            EXPECT_EQ(receive(kind), RECEIVE_TIMED_OUT);
            // A wait on a dead port returns at once and a failed read costs 1 ms, so a second
            // attempt still fits but waiting out a limit does not.
            EXPECT_LE(link.now - start, 2u);
            EXPECT_EQ(console(), "ErrorCode_13\n");
            EXPECT_TRUE(linkFailed);
        }
    }
}

// Under the transfer profile the same limits hold, and the port is waited on
// before it is read: one wait and one read, whether a byte comes or not.
TEST_F(TransportTest, UnderTheTransferProfileTheWaitComesBeforeTheOneRead) {
    for (const ReceiveCase& c : RECEIVE_CASES) {
        SCOPED_TRACE(c.name);
        link.ports.clear();
        VirtualPort& port = openDevice();
        // The profile is set through the open port, so this has to follow openDevice.
        applyTransferTimeouts();
        const uint32_t start = link.now;
        if (c.arrivesAfterMs >= 0) port.arrivals.push_back({start + uint32_t(c.arrivesAfterMs), c.value});
        timingArmed = c.armed;
        searching = c.searching;
        linkFailed = false;
        console().clear();

        EXPECT_EQ(receive(c.kind), c.expected);
        EXPECT_EQ(link.now - start, c.returnsAfterMs);
        EXPECT_EQ(console(), c.message);
        // The virtual port counts empty reads too. A read made before the wait would bring this to
        // 2, even for a byte that is there from the start.
        EXPECT_EQ(port.reads, 1u);
    }
    // The table's rows describe live ports, so the failed one is checked apart. It takes the
    // blocking receive, whose limit is the longest of the armed ones here.
    link.ports.clear();
    openDevice().dead = true;
    applyTransferTimeouts();
    const uint32_t start = link.now;
    EXPECT_EQ(receiveByteBlocking(), RECEIVE_TIMED_OUT);
    EXPECT_LE(link.now - start, 2u);
}

// A byte that comes just past a receive's limit goes with its time-out: the
// receive after it times out as well instead of taking that byte for its
// answer, so the rest of the dialogue stays in step.
TEST_F(TransportTest, AByteJustPastTheLimitIsGoneForTheNextReceive) {
    struct Case {
        const char* name;
        Receive kind;
        uint32_t limitMs;
    } cases[] = {
        {"receive", Receive::Byte, RECEIVE_LIMIT_MS},
        {"within 5 s", Receive::Within5, 5000},
        {"blocking", Receive::Blocking, BLOCKING_RECEIVE_LIMIT_MS},
    };
    // Search comes first, because the loop applies the transfer timeouts but has no step that goes
    // back.
    for (TimeoutProfile profile : {TimeoutProfile::Search, TimeoutProfile::Transfer}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (profile == TimeoutProfile::Transfer ? ", transfer" : ", search"));
            link.ports.clear();
            VirtualPort& port = openDevice();
            if (profile == TimeoutProfile::Transfer) applyTransferTimeouts();
            const uint32_t start = link.now;
            // One millisecond past the limit is the earliest arrival that counts as late.
            port.arrivals.push_back({start + c.limitMs + 1, 0x42});
            console().clear();

            EXPECT_EQ(receive(c.kind), RECEIVE_TIMED_OUT);
            EXPECT_EQ(link.now - start, c.limitMs + 1);
            // The late byte must have been taken off the port, not just ignored. Left in the
            // queue, it would be the answer to the next receive.
            EXPECT_TRUE(port.arrivals.empty());
            EXPECT_EQ(receive(c.kind), RECEIVE_TIMED_OUT);
            EXPECT_EQ(console(), "ErrorCode_13\nErrorCode_13\n");
        }
    }
}

// One byte offered to a port that begins to take bytes at a given moment, and whether it must
// count as sent.
struct SendCase {
    const char* name;
    bool armed;
    bool searching;
    // Added to the start tick. Until then each write moves nothing and costs 1 ms, which is what
    // carries the clock towards the limit.
    uint32_t takesFromMs;
    bool sent;
    const char* message;
};

// UINT32_MAX / 2 stands for never: the port's signed tick comparison still sees it as ahead,
// whereas UINT32_MAX would wrap to one tick before the start and count as past. In the message,
// the number after the comma is the unsent byte in decimal.
const SendCase SEND_CASES[] = {
    {"taken at once", true, false, 0, true, ""},
    {"taken at the limit", true, false, 4000, true, ""},
    {"taken just past the limit counts as not sent", true, false, 4001, false, "ErrorCode_14,170\n"},
    {"never taken, while searching", true, true, UINT32_MAX / 2, false, ""},
    {"unarmed: taken after minutes", false, false, 200000, true, ""},
    {"unarmed: never taken ends at the bound", false, false, UINT32_MAX / 2, false, "ErrorCode_14,170\n"},
};

TEST_F(TransportTest, SendLimitIsStrict) {
    // The second start wraps after 1001 ms, well inside the 4000 ms a send may take.
    for (uint32_t start : {0u, 0xFFFFFFFFu - 1000u}) {
        for (const SendCase& c : SEND_CASES) {
            SCOPED_TRACE(std::string(c.name) + " from tick " + std::to_string(start));
            link.ports.clear();
            VirtualPort& port = openDevice();
            link.now = start;
            port.takesFrom = start + c.takesFromMs;
            timingArmed = c.armed;
            searching = c.searching;
            linkFailed = false;
            console().clear();
            // The counter runs on from case to case, so the check below is on its increase.
            const uint32_t notSentBefore = bytesNotSent;

            sendByte(ACK);
            EXPECT_EQ(linkFailed, !c.sent);
            EXPECT_EQ(bytesNotSent - notSentBefore, c.sent ? 0u : 1u);
            EXPECT_EQ(console(), c.message);
            // The byte may still have gone out on the last attempt; never twice.
            EXPECT_LE(port.fromHost.size(), 1u);
            if (c.sent) {
                EXPECT_EQ(port.fromHost, std::vector<uint8_t>{ACK});
            }
        }
    }
}

// A write that fails is not a port that is merely busy: the byte is given up after the first
// failure, while a port that takes nothing is tried again up to the limit.
TEST_F(TransportTest, SendOnAFailedPortGivesUpAtOnce) {
    VirtualPort& port = openDevice();
    port.dead = true;
    const uint32_t start = tickCount();
    sendByte(0x07);
    EXPECT_EQ(console(), "SendCommand:: WriteFile error\nErrorCode_14,7\n");
    EXPECT_EQ(log(), "ErrorCode_14,7\n");   // the write error is the console's alone
    EXPECT_TRUE(linkFailed);
    EXPECT_EQ(bytesNotSent, 1u);
    // A pulled cable costs one attempt, not four seconds of them.
    EXPECT_EQ(port.failedWrites, 1u);
    EXPECT_LT(tickCount() - start, SEND_LIMIT_MS);
}

TEST_F(TransportTest, BlockTakenInPiecesArrivesOnceInOrder) {
    VirtualPort& port = openDevice();
    // The first write takes 100 bytes, the second none and the third up to 156, so the sender has
    // to resume at byte 100 after both a partial and an empty write.
    port.writeCapacities = {100, 0, 156};
    std::vector<uint8_t> block(BLOCK_SIZE);
    // The pattern shows where a piece came from. Byte 100 is 703 modulo 256, or 191; a sender that
    // started over would put a 3 there.
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) block[i] = uint8_t(i * 7 + 3);
    EXPECT_TRUE(writeBlock(block.data(), BLOCK_SIZE, true));
    EXPECT_EQ(port.fromHost, block);
    EXPECT_EQ(port.writes, 3u);
    EXPECT_EQ(console(), "");
    // The last argument asks for a key after a write error, and a write that takes nothing is not
    // an error.
    EXPECT_EQ(link.keysRead, 0);
}

TEST_F(TransportTest, BlockWriteGivesUpAfterTheStallLimit) {
    struct Case {
        const char* name;
        bool dead;
        uint32_t capacity;   // bytes the port takes in all
        bool keyAfterError;
    } cases[] = {
        {"port takes part, then nothing", false, 10, false},
        {"port has gone", true, 0, true},
        {"port has gone, no key wait", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.ports.clear();
        VirtualPort& port = openDevice();
        port.dead = c.dead;
        port.totalCapacity = c.capacity;
        link.keysRead = 0;
        console().clear();
        uint8_t block[BLOCK_SIZE] = {};
        uint32_t start = link.now;

        EXPECT_FALSE(writeBlock(block, BLOCK_SIZE, c.keyAfterError));
        uint32_t elapsed = link.now - start;
        // The lower bound is strict, since the limit itself is still allowed. The upper one leaves
        // room for a retry pause begun just before the limit, plus the millisecond a fruitless
        // write costs.
        EXPECT_GT(elapsed, BLOCK_STALL_LIMIT_MS);
        EXPECT_LE(elapsed, BLOCK_STALL_LIMIT_MS + BLOCK_RETRY_PAUSE_MS + 2);
        size_t messages = countOf(console(), WRITE_ERROR);
        if (c.dead) {
            // One line per attempt, a second apart: about thirty, not thousands.
            EXPECT_EQ(messages, port.failedWrites);
            EXPECT_LE(messages, BLOCK_STALL_LIMIT_MS / BLOCK_RETRY_PAUSE_MS + 1);
        } else {
            // A full port reports success with zero bytes, so the stall is the one thing printed.
            EXPECT_EQ(messages, 0u);
        }
        // The last line says why the block was given up, on screen and in the log.
        EXPECT_EQ(console(), repeated(WRITE_ERROR, messages) + STALLED);
        std::string logged = log();   // the log holds every case so far
        // The log keeps growing over the cases, so its tail is compared. A log shorter than the
        // console text would wrap the subtraction below, and substr would throw.
        ASSERT_GE(logged.size(), console().size());
        EXPECT_EQ(logged.substr(logged.size() - console().size()), console());
        // One key is awaited for each write error, and none when the caller did not ask for it.
        EXPECT_EQ(link.keysRead, c.keyAfterError ? int(messages) : 0);
    }
}

TEST_F(TransportTest, TimeWaitingForTheKeyIsNoStall) {
    struct Case {
        const char* name;
        uint32_t keyAfterMs;
        bool portComesBack;   // the port takes the block after the first key
        bool written;
        int keys;
    } cases[] = {
        {"key after 40 s, then the port takes the block", 40000, true, true, 1},
        {"slow keys on a port that has gone: still about thirty attempts", 40000, false, false,
         int(BLOCK_STALL_LIMIT_MS / BLOCK_RETRY_PAUSE_MS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.ports.clear();
        VirtualPort& port = openDevice();
        port.dead = true;
        link.keysRead = 0;
        // The hook runs inside the wait for the key and moves the clock by more than the whole
        // stall limit. Were that time counted, the first key would end the block. It refers to
        // this iteration's case and port, so each case sets its own.
        link.onKey = [&] {
            link.now += c.keyAfterMs;
            if (c.portComesBack) port.dead = false;
        };
        console().clear();
        std::vector<uint8_t> block(BLOCK_SIZE, 0x5C);

        EXPECT_EQ(writeBlock(block.data(), BLOCK_SIZE, true), c.written);
        if (c.written) {
            EXPECT_EQ(port.fromHost, block);
            EXPECT_EQ(console(), WRITE_ERROR);
        } else {
            EXPECT_EQ(console(), repeated(WRITE_ERROR, size_t(link.keysRead)) + STALLED);
        }
        // Each failed write costs a millisecond besides the pause, so the number of attempts may
        // differ by one from the plain quotient.
        EXPECT_NEAR(link.keysRead, c.keys, 1);
    }
}

TEST_F(TransportTest, BlockWriteRidesOutAStallShorterThanTheLimit) {
    VirtualPort& port = openDevice();
    port.stallAfterBytes = 50;
    port.stallUntil = link.now + BLOCK_STALL_LIMIT_MS;   // the stall starts about now
    std::vector<uint8_t> block(BLOCK_SIZE);
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) block[i] = uint8_t(i);
    EXPECT_TRUE(writeBlock(block.data(), BLOCK_SIZE, false));
    EXPECT_EQ(port.fromHost, block);
    EXPECT_EQ(console(), "");
}

TEST_F(TransportTest, WaitSecondsEndsJustPastItsLength) {
    struct Case {
        uint32_t seconds;
        uint32_t start;
    } cases[] = {{0, 5}, {1, 5}, {3, 0xFFFFFFFFu - 1500u}, {120, 77}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        link.now = c.start;
        link.sleeps = 0;
        waitSeconds(c.seconds);
        // The wait ends once more than its length has passed, hence the 1: 120 s take 120001 ms.
        EXPECT_EQ(link.now - c.start, c.seconds * 1000 + 1);
        // Slept in pieces, not in one: and not a millisecond at a time.
        EXPECT_LE(link.sleeps, c.seconds * 1000 / WAIT_CHUNK_MS + 2);
    }
}

}  // namespace

namespace {

// An unattended run's dialogue: the first byte that times out halts the run
// after its message, instead of a minute more for every byte still due; the
// device search, whose time-outs are its way of moving on, is left alone.
TEST_F(TransportTest, WhenAskedTheFirstTimeOutHaltsTheRun) {
    struct Case {
        const char* name;
        bool send;        // the send of a dead port, or the receive of a silent one
        bool searching;
        bool halts;
        const char* message;
    } cases[] = {
        {"silent receive", false, false, true, "ErrorCode_13\n"},
        {"send on a dead port", true, false, true, "ErrorCode_14,170\n"},
        {"silent receive while searching", false, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.ports.clear();
        VirtualPort& port = openDevice();
        port.dead = c.send;
        searching = c.searching;
        linkFailed = false;
        haltAtTimeOut = true;
        console().clear();
        const uint32_t start = link.now;
        bool halted = false;
        // The fixture's halt hook throws RunHalted, so a halt ends up here instead of ending the
        // process.
        try {
            if (c.send) sendByte(ACK);
            else receiveByte();
        } catch (const RunHalted&) {
            halted = true;
        }
        EXPECT_EQ(halted, c.halts);
        if (!c.send) {
            // The halt replaces the waits that would follow, not the first one: the silent receive
            // still runs its full limit.
            EXPECT_GT(link.now - start, RECEIVE_LIMIT_MS);
        }
        // The text is searched, not compared whole, because a send on a dead port prints its write
        // error before the ErrorCode line.
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
        // The throw leaves the transport call where it stands, so the flag must already be set
        // when the halt is raised.
        EXPECT_TRUE(linkFailed);
    }
    haltAtTimeOut = false;
    searching = false;
}

// Asking a unit again: once one byte has timed out, the rest give up at once
// and quietly, so a unit that has gone costs one limit, not one per byte.
TEST_F(TransportTest, AfterATimeOutTheRestGiveUpAtOnceWhenAsked) {
    VirtualPort& port = openDevice();
    skipAfterTimeOut = true;
    linkFailed = false;
    // This first receive waits out the full limit and sets linkFailed, which is what makes the
    // calls below give up.
    EXPECT_EQ(receiveByte(), RECEIVE_TIMED_OUT);
    console().clear();
    const uint32_t start = link.now;
    const uint32_t notSent = bytesNotSent;
    // The byte is readable at once, so a receive that still looked at the port would return 0x42.
    port.arrivals.push_back({link.now, 0x42});
    EXPECT_EQ(receiveByteWithin(5), RECEIVE_TIMED_OUT);
    sendByte(NAK);
    // An empty read, a refused write or a wait would each move the clock, so an unchanged tick
    // shows that none took place.
    EXPECT_EQ(link.now, start);
    EXPECT_EQ(console(), "");
    // A skipped send still counts as a byte not sent, even though it prints nothing.
    EXPECT_EQ(bytesNotSent, notSent + 1);
    EXPECT_TRUE(port.fromHost.empty());
    skipAfterTimeOut = false;
    linkFailed = false;
    EXPECT_EQ(receiveByte(), 0x42) << "a byte there is taken again once the unit is no longer given up";
}

}  // namespace

// Opening ports, the probe and the device search on a virtual clock.
#include <gtest/gtest.h>

#include "console/catalogue.h"
#include "link/device_search.h"
#include "link/protocol_codes.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "link_virtual_port.h"

namespace {

// The two replies differ only in their last byte, so a probe that looked at just the first two
// would take the wrong device.
const std::vector<uint8_t> RIGHT_REPLY = {0x55, 0xAA, 0x99};
const std::vector<uint8_t> WRONG_REPLY = {0x55, 0xAA, 0x98};

// Compared byte for byte with the end of the console text. It opens with a line break because the
// progress dots before it leave their line unfinished.
const char* const NOT_FOUND_BLOCK =
    "\n========================================================\n"
    "No search to ZR48!! Follow the steps below to reconnect\n\n"
    "\t1.Make sure the USB cable is connected\n"
    "\t2.Reboot the ZR48\n"
    "\t3.wait to 30seconds\n"
    "\t4.Reboot the ZR48's Updata Softwave to reSearch ZR48\n"
    "\n========================================================\n";

// Adds to the virtual link a scripted seconds clock and a search whose halt becomes a plain false.
// The tests set up named ports, run the real search or probe against them, then check console
// text, open order and the state left behind.
class SearchTest : public VirtualLinkTest {
protected:
    void SetUp() override {
        VirtualLinkTest::SetUp();
        language = Language::English;
        selectCatalogue();
        // Tests that call probeDevice() directly skip searchDevice(), so the flag that keeps
        // time-outs quiet has to be set here.
        searching = true;
    }

    // Seconds clock readings in order; the last one repeats.
    void secondsReadings(std::vector<int64_t> readings) {
        // Held through a shared pointer, so the position in the list outlives this call and copies
        // of the clock function advance it together.
        auto state = std::make_shared<std::pair<std::vector<int64_t>, size_t>>(std::move(readings), 0);
        link.seconds = [state] {
            auto& [values, next] = *state;
            // Stays on the last value once the list is used up: {100, 116} reads as 100, 116, 116.
            // The list needs at least one value.
            int64_t v = values[std::min(next, values.size() - 1)];
            ++next;
            return v;
        };
    }

    // Runs the search; true when it returned, false when it halted.
    bool search() {
        try {
            searchDevice();
            return true;
        } catch (const RunHalted&) {
            // Only a halt counts as a failed search; another exception would go on and fail the
            // test.
            return false;
        }
    }
};

TEST_F(SearchTest, OpenPortOpensTwiceAndClosesWhatItCannotUse) {
    struct Case {
        const char* name;
        void (*setUp)(VirtualPort&);
        bool usable;
        // A usable port is opened twice and closed once, so one handle is left for the caller. A
        // port that refuses its settings is closed as often as it was opened.
        uint32_t opens, closes;
    } cases[] = {
        {"good port", [](VirtualPort&) {}, true, 2, 1},
        {"missing", [](VirtualPort& p) { p.exists = false; }, false, 0, 0},
        {"held by another program", [](VirtualPort& p) { p.heldElsewhere = true; }, false, 0, 0},
        {"refuses time-outs", [](VirtualPort& p) { p.refusesTimeouts = true; }, false, 2, 2},
        {"refuses line settings", [](VirtualPort& p) { p.refusesLine = true; }, false, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the open and close counts of each case from zero. The lookup on the next line
        // creates the port, which is why a missing one must be marked as such.
        link.ports.clear();
        c.setUp(link.ports["COM3"]);
        PortHandle handle = openPort("COM3", LINK_BAUD_RATE);
        EXPECT_EQ(handle != INVALID_PORT && !portOpenFailed, c.usable);
        // A port that cannot be used is never handed back open.
        if (!c.usable) {
            EXPECT_EQ(handle, INVALID_PORT);
        }
        EXPECT_EQ(link.ports["COM3"].opens, c.opens);
        EXPECT_EQ(link.ports["COM3"].closes, c.closes);
        EXPECT_EQ(link.ports["COM3"].open, c.usable);
        EXPECT_EQ(console(), "");
        if (c.usable) {
            // closePort() takes no handle and works on portHandle, so the result of openPort() has
            // to be stored there first.
            portHandle = handle;
            closePort();
        }
    }
}

// Up to four characters a name is used plain, as COM9; from five on, as COM10, it gets the prefix.
// Fifteen characters without the prefix is the longest name accepted on Windows.
TEST_F(SearchTest, LongPortNamesUseTheDeviceNamespaceOnWindows) {
    struct Case {
        const char* name;
        const char* windowsPath;
        bool usableOnWindows;
    } cases[] = {
        {"COM1", "COM1", true},
        {"COM9", "COM9", true},
        {"COM10", "\\\\.\\COM10", true},
        {"COM256", "\\\\.\\COM256", true},
        {"CNCA0123456789X", "\\\\.\\CNCA0123456789X", true},   // 15 characters
        {"CNCA0123456789XY", "", false},                       // 16
        // Given with the prefix already (--port): taken as it is, the prefix not counted.
        {"\\\\.\\COM12", "\\\\.\\COM12", true},
        {"\\\\.\\COM3", "\\\\.\\COM3", true},
        {"\\\\.\\CNCA0123456789X", "\\\\.\\CNCA0123456789X", true},
        {"\\\\.\\CNCA0123456789XY", "", false},
    };
    const bool windows = *platformPortNamePrefix() != '\0';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(portNameUsable(c.name), windows ? c.usableOnWindows : true);
        // An unusable name has no path to expect, so devicePath() is asked only about names that
        // passed.
        if (portNameUsable(c.name)) {
            EXPECT_EQ(devicePath(c.name), windows ? c.windowsPath : c.name);
        }
    }
    // Paths elsewhere are used as they are, whatever their length.
    if (!windows) {
        EXPECT_EQ(devicePath("/dev/serial/by-id/usb-ZR48_if00"), "/dev/serial/by-id/usb-ZR48_if00");
    }
}

TEST_F(SearchTest, ProbeAcceptsOnlyTheExactReply) {
    struct Case {
        const char* name;
        void (*setUp)(VirtualPort&);
        bool found;
        // Separates the two ways to fail: a wrong byte ends the probe within 5 ms, while missing
        // bytes cost the whole receive limit. The extra 2 ms is slack for the virtual clock.
        uint32_t takesMs;   // at most
    } cases[] = {
        {"right reply", [](VirtualPort& p) { p.probeReply = RIGHT_REPLY; }, true, 1},
        {"55 AA 98", [](VirtualPort& p) { p.probeReply = WRONG_REPLY; }, false, 5},
        {"reply in another order", [](VirtualPort& p) { p.probeReply = {0xAA, 0x55, 0x99}; }, false, 5},
        {"two bytes, then silence", [](VirtualPort& p) { p.probeReply = {0x55, 0xAA}; }, false,
         RECEIVE_LIMIT_MS + 2},
        {"silence", [](VirtualPort&) {}, false, RECEIVE_LIMIT_MS + 2},
        {"takes no byte", [](VirtualPort& p) { p.takesFrom = UINT32_MAX / 2; }, false, SEND_LIMIT_MS + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.ports.clear();
        VirtualPort& port = openDevice();
        c.setUp(port);
        uint32_t start = link.now;
        // Cleared so that a time-out in an earlier case cannot satisfy the linkFailed check below.
        linkFailed = false;
        EXPECT_EQ(probeDevice(), c.found);
        EXPECT_LE(link.now - start, c.takesMs);
        // A failed probe closes the port itself; a successful one leaves it open for the transfer.
        EXPECT_EQ(port.open, c.found);
        EXPECT_EQ(portHandle != INVALID_PORT, c.found);
        // Picks out the cases that run into a limit; those bounded by 1 or 5 ms are decided by the
        // bytes received.
        if (c.takesMs >= SEND_LIMIT_MS) {
            EXPECT_TRUE(linkFailed);
        }
        EXPECT_EQ(console(), "");   // searching: no time-out messages
    }
}

TEST_F(SearchTest, DeviceOnTheLastPortIsTriedFirst) {
    link.list = {"COM1", "COM2", "COM3"};
    link.ports["COM1"].probeReply = WRONG_REPLY;
    link.ports["COM2"].probeReply = WRONG_REPLY;
    link.ports["COM3"].probeReply = RIGHT_REPLY;
    ASSERT_TRUE(search());
    // Each port tried prints two dots, so one pair shows that COM1 and COM2 were never reached.
    EXPECT_EQ(console(), "Search ZR48.\n..");
    EXPECT_EQ(log(), console());
    EXPECT_EQ(link.openOrder, (std::vector<std::string>{"COM3", "COM3"}));
    EXPECT_TRUE(link.ports["COM3"].open);
    EXPECT_EQ(currentTimeoutProfile(), TimeoutProfile::Transfer);
    EXPECT_FALSE(searching);
    // Only the probe went out.
    EXPECT_EQ(link.ports["COM3"].fromHost, std::vector<uint8_t>{ACK});
}

TEST_F(SearchTest, PortsAreTriedFromLastToFirst) {
    // COM12 is opened under its device namespace path on Windows.
    const std::string com12 = devicePath("COM12");
    link.list = {"COM1", "COM12", "COM3"};
    link.ports["COM1"].probeReply = RIGHT_REPLY;
    link.ports[com12].probeReply = WRONG_REPLY;
    link.ports["COM3"].exists = false;
    ASSERT_TRUE(search());
    // Six dots for three ports: the missing COM3 still gets its pair, though it does not appear in
    // the open order.
    EXPECT_EQ(console(), "Search ZR48.\n......");
    EXPECT_EQ(link.openOrder, (std::vector<std::string>{com12, com12, "COM1", "COM1"}));
    EXPECT_FALSE(link.ports[com12].open);
    EXPECT_TRUE(link.ports["COM1"].open);
}

// Three ports give 15 s. From 100, a reading of 115 is exactly 15 s and allows a second pass; 116
// is over and ends the search. In the last case the readings times 1000 would not fit a signed
// 32-bit integer.
TEST_F(SearchTest, BudgetIsFiveSecondsAPortAndStrict) {
    struct Case {
        const char* name;
        std::vector<int64_t> readings;   // start, after pass 1, after pass 2, ...
        int passes;
    } cases[] = {
        {"15 s elapsed: another pass", {100, 115, 116}, 2},
        {"16 s elapsed: no more", {100, 116}, 1},
        {"seconds since boot, weeks of them", {3000000, 3000015, 3000016}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.ports.clear();
        link.list = {"COM1", "COM2", "COM3"};
        for (const std::string& name : link.list) link.ports[name].heldElsewhere = true;
        link.listReads = 0;
        secondsReadings(c.readings);
        console().clear();
        ASSERT_FALSE(search());
        // The list is read once a pass, so its read count is the number of passes.
        EXPECT_EQ(link.listReads, c.passes);
        EXPECT_EQ(console(), "Search ZR48.\n" + std::string(size_t(6 * c.passes), '.') + NOT_FOUND_BLOCK);
        EXPECT_TRUE(searching);
    }
}

// No ports means a budget of 0 s. The first 40 is the start; three more give 0 s elapsed, which is
// not over the budget, and 41 ends the fourth pass.
TEST_F(SearchTest, EmptyListFailsOnceTheClockMovesOn) {
    link.list = {};
    secondsReadings({40, 40, 40, 40, 41});
    ASSERT_FALSE(search());
    EXPECT_EQ(console(), std::string("Search ZR48.\n") + NOT_FOUND_BLOCK);
    EXPECT_EQ(log(), console());
    EXPECT_EQ(link.listReads, 4);
    // Each empty pass waits a little before the list is read again.
    EXPECT_GE(link.sleeps, 4u);
}

TEST_F(SearchTest, DevicePluggedInDuringTheSearchIsFoundInALaterPass) {
    link.lists = [](int read) {
        // Reads count from 0, so COM4 appears in the third pass and is tried before COM1. The six
        // dots are COM1, COM1 and COM4.
        return read < 2 ? std::vector<std::string>{"COM1"} : std::vector<std::string>{"COM1", "COM4"};
    };
    link.ports["COM1"].probeReply = WRONG_REPLY;
    link.ports["COM4"].probeReply = RIGHT_REPLY;
    secondsReadings({10, 11, 12, 13});
    ASSERT_TRUE(search());
    EXPECT_EQ(console(), "Search ZR48.\n......");
    EXPECT_TRUE(link.ports["COM4"].open);
}

// Two ports give a budget of 10 s, yet the silent COM2 alone takes longer than the receive limit.
// COM1 must still get its turn, because running over does not cut a pass short.
TEST_F(SearchTest, DeviceThatAnswersAfterTheBudgetRanOutIsTaken) {
    struct Case {
        const char* name;
        std::vector<int64_t> readings;   // empty: whole seconds of the virtual clock
    } cases[] = {
        // The silent port is tried first and holds the probe for a minute.
        {"behind a silent port", {}},
        {"found in the pass, clock past the budget", {0, 10, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.ports.clear();
        link.list = {"COM1", "COM2"};
        link.ports["COM1"].probeReply = RIGHT_REPLY;
        // The lookup alone creates the port, with no probe reply set, which makes it the silent
        // one.
        link.ports["COM2"];
        if (c.readings.empty()) link.seconds = nullptr;
        else secondsReadings(c.readings);
        console().clear();
        const uint32_t start = link.now;
        ASSERT_TRUE(search());
        if (c.readings.empty()) {
            EXPECT_GT(link.now - start, RECEIVE_LIMIT_MS);
        }
        EXPECT_EQ(console(), "Search ZR48.\n....");
        EXPECT_TRUE(link.ports["COM1"].open);
        EXPECT_FALSE(link.ports["COM2"].open);
        EXPECT_EQ(currentTimeoutProfile(), TimeoutProfile::Transfer);
        EXPECT_FALSE(searching);
        // A successful search leaves the port open and searching false; both are put back before
        // the next case clears the ports.
        closePort();
        searching = true;
    }
}

// The port accepts the time-outs set on opening and answers the probe, so the failure comes only
// at the switch to the transfer profile. The device was found, but the run halts; the message is
// on the console twice and in the log once.
TEST_F(SearchTest, RefusedTransferTimeoutsHaltTheRun) {
    link.list = {"COM7"};
    link.ports["COM7"].probeReply = RIGHT_REPLY;
    link.ports["COM7"].refusesTransferTimeouts = true;
    ASSERT_FALSE(search());
    EXPECT_EQ(console(), "Search ZR48.\n..SetCommTimeouts fail: 5\nSetCommTimeouts fail: 5\n");
    EXPECT_EQ(log(), "Search ZR48.\n..SetCommTimeouts fail: 5\n");
}

}  // namespace

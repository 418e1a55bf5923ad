// Serial ports on a virtual millisecond clock, for the limits of the link that
// would take minutes on a real one. Each port is a scripted device: it may be
// missing, held by another program, refuse its settings, answer the probe,
// take bytes only from a given time on, or fail every read and write.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "console/halt.h"
#include "console/keyboard.h"
#include "console/output.h"
#include "link/link_environment.h"
#include "link/protocol_codes.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "support/fake_link.h"
#include "support/temp_dir.h"
#include "support/run_state.h"

struct VirtualPort {
    bool exists = true;
    bool heldElsewhere = false;
    bool refusesTimeouts = false;
    bool refusesTransferTimeouts = false;
    bool refusesLine = false;
    bool dead = false;                  // reads and writes fail at once
    std::vector<uint8_t> probeReply;    // queued when the host sends ACK
    // Bytes toward the host: each is readable from its time on.
    std::deque<std::pair<uint32_t, uint8_t>> arrivals;
    // Write behaviour: a write before takesFrom moves nothing (1 ms); a
    // scripted capacity per write call, then everything.
    uint32_t takesFrom = 0;
    std::deque<uint32_t> writeCapacities;
    uint32_t totalCapacity = UINT32_MAX;   // bytes the port takes over all
    uint32_t stallAfterBytes = UINT32_MAX; // after this many bytes nothing is taken
    uint32_t stallUntil = 0;               // ... until this time
    std::vector<uint8_t> fromHost;
    uint32_t opens = 0, closes = 0, writes = 0, failedWrites = 0, reads = 0;
    bool open = false;
};

struct VirtualLink {
    uint32_t now = 0;
    std::vector<std::string> list;                    // the system's port list
    std::function<std::vector<std::string>(int)> lists;   // by read count, when set
    std::function<int64_t()> seconds;                 // seconds clock, when set
    std::map<std::string, VirtualPort> ports;
    std::vector<std::string> openOrder;
    int listReads = 0;
    uint32_t sleeps = 0;
    int keysRead = 0;
    std::function<void()> onKey;   // the user at the keyboard, when set
};

inline VirtualLink* activeVirtualLink = nullptr;

namespace virtual_link_detail {

inline VirtualLink& L() { return *activeVirtualLink; }

inline std::map<PortHandle, std::string>& handles() {
    static std::map<PortHandle, std::string> h;
    return h;
}

inline VirtualPort* portOf(PortHandle handle) {
    auto it = handles().find(handle);
    return it == handles().end() ? nullptr : &L().ports[it->second];
}

inline IoResult read(PortHandle handle, uint8_t* data, uint32_t length) {
    VirtualPort* p = portOf(handle);
    if (p) ++p->reads;
    if (!p || !p->open || p->dead) {
        L().now += 1;
        return {false, 0};
    }
    if (length > 0 && !p->arrivals.empty() && int32_t(L().now - p->arrivals.front().first) >= 0) {
        data[0] = p->arrivals.front().second;
        p->arrivals.pop_front();
        return {true, 1};
    }
    L().now += 1;   // a read under the transfer profile waits 1 ms
    return {true, 0};
}

inline IoResult write(PortHandle handle, const uint8_t* data, uint32_t length) {
    VirtualPort* p = portOf(handle);
    if (!p || !p->open || p->dead) {
        if (p) ++p->failedWrites;
        L().now += 1;
        return {false, 0};
    }
    ++p->writes;
    uint32_t n = length;
    if (int32_t(L().now - p->takesFrom) < 0) n = 0;
    if (p->fromHost.size() >= p->stallAfterBytes && int32_t(L().now - p->stallUntil) < 0) n = 0;
    if (!p->writeCapacities.empty()) {
        n = std::min(n, p->writeCapacities.front());
        p->writeCapacities.pop_front();
    }
    n = std::min(n, p->totalCapacity - uint32_t(p->fromHost.size()));
    for (uint32_t i = 0; i < n; ++i) {
        p->fromHost.push_back(data[i]);
        if (data[i] == ACK && !p->probeReply.empty())
            for (uint8_t b : p->probeReply) p->arrivals.push_back({L().now, b});
    }
    if (n == 0) L().now += 1;
    return {true, n};
}

inline PortHandle openPort(const std::string& path) {
    auto it = L().ports.find(path);
    if (it == L().ports.end() || !it->second.exists || it->second.heldElsewhere || it->second.open)
        return INVALID_PORT;
    static PortHandle next = 100;
    PortHandle h = next++;
    handles()[h] = path;
    it->second.open = true;
    ++it->second.opens;
    L().openOrder.push_back(path);
    return h;
}

inline void closePort(PortHandle handle) {
    VirtualPort* p = portOf(handle);
    if (!p) return;
    p->open = false;
    ++p->closes;
    handles().erase(handle);
}

inline bool setTimeouts(PortHandle handle, TimeoutProfile profile) {
    VirtualPort* p = portOf(handle);
    if (!p) return false;
    return profile == TimeoutProfile::Search ? !p->refusesTimeouts : !p->refusesTransferTimeouts;
}

inline bool configureLine(PortHandle handle, uint32_t baudRate) {
    VirtualPort* p = portOf(handle);
    return p && !p->refusesLine && baudRate == LINK_BAUD_RATE;
}

inline const LinkEnvironment ENVIRONMENT = {
    [] {
        VirtualLink& l = L();
        return l.lists ? l.lists(l.listReads++) : (++l.listReads, l.list);
    },
    openPort,
    setTimeouts,
    configureLine,
    read,
    write,
    closePort,
    // Ends when the next byte is there, as a poll would, and at once on a
    // port that has gone (a poll reports the hang-up).
    [](PortHandle handle, uint32_t ms) {
        VirtualPort* p = portOf(handle);
        if (!p || !p->open || p->dead) return;
        for (uint32_t i = 0; i < ms; ++i) {
            if (p && !p->arrivals.empty() && int32_t(L().now - p->arrivals.front().first) >= 0) return;
            L().now += 1;
        }
    },
    [] { return int32_t(5); },
    [] { return L().now; },
    [] { return L().seconds ? L().seconds() : int64_t(L().now / 1000); },
    [](uint32_t ms) {
        L().now += ms;
        ++L().sleeps;
    },
};

[[noreturn]] inline void throwHalt() { throw RunHalted{}; }

inline int countKey() {
    ++L().keysRead;
    if (L().onKey) L().onKey();
    return END_OF_INPUT;
}

}  // namespace virtual_link_detail

// The virtual link in place of the platform, the console captured, "Log.txt"
// in a fresh working directory, halts thrown as RunHalted.
class VirtualLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetRunState();
        console().clear();
        activeVirtualLink = &link;
        setLinkEnvironment(&virtual_link_detail::ENVIRONMENT);
        setHaltHook(virtual_link_detail::throwHalt);
        setKeySource(virtual_link_detail::countKey);
        setConsoleSink(capture);
        openLogFile();
        ASSERT_NE(logFile, nullptr);
        timingArmed = true;
    }
    void TearDown() override {
        setLinkEnvironment(nullptr);
        setHaltHook(nullptr);
        setKeySource(nullptr);
        resetRunState();
        activeVirtualLink = nullptr;
    }

    // A port of the run, opened as the search would leave it.
    VirtualPort& openDevice(const std::string& name = "DEVICE") {
        link.ports[name];
        portHandle = virtual_link_detail::openPort(name);
        return link.ports[name];
    }

    static std::string& console() {
        static std::string text;
        return text;
    }
    std::string log() const {
        std::ifstream in(dir.path() + "/" + LOG_FILE_NAME);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    VirtualLink link;
    TempDir dir{true};

private:
    static void capture(const char* text, size_t length) { console().append(text, length); }
};

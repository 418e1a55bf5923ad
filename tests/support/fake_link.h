// An in-process device at the far end of the link, on a virtual clock, for
// unit tests of the dialogue and the transfers. What the device sends is
// queued (each byte after an optional delay); what the host sends is recorded
// and may be answered by a responder. Reads that find nothing advance the
// virtual clock by 1 ms, as a read under the transfer profile would take.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct FakeLink {
    struct Pending {
        uint8_t value;
        uint32_t delayMs;   // silence before this byte, counted from when it is next in line
        bool timed;
        uint32_t readyAt;
    };

    // Device side.
    void send(std::initializer_list<uint8_t> bytes, uint32_t delayMs = 0);
    void send(const std::vector<uint8_t>& bytes, uint32_t delayMs = 0);
    std::function<void(uint8_t fromHost)> onHostByte;   // answers each byte the host writes

    // What the host wrote, in order.
    std::vector<uint8_t> fromHost;
    // Keys the user presses, in order; END_OF_INPUT once they run out.
    std::deque<int> keys;

    // Faults.
    uint32_t writeCapacity = UINT32_MAX;   // bytes a single write takes at most
    bool writesFail = false;               // every write reports failure and moves nothing
    bool portDead = false;                 // reads and writes fail at once

    uint32_t now = 0;   // the virtual millisecond clock
    uint32_t reads = 0;

    std::deque<Pending> toHost;
};

// Puts `link` in place of the platform for the link, the keyboard and halting
// (a halt throws RunHalted). removeFakeLink restores everything.
void installFakeLink(FakeLink& link);
void removeFakeLink();

struct RunHalted {};


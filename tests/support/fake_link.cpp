/*
 * Stands in for the serial port, the clock, the keyboard and the halt, with hooks that all work on
 * the one FakeLink held in `active`. installFakeLink has to run first, because the hooks reach
 * their state through that pointer. Bytes queued by send go through front, which decides when each
 * is due, to fakeRead; fakeWrite records host bytes and passes them to the responder, which may
 * queue answers at once. Time moves only when a hook adds to `now`, so waits cost no real time.
 */
#include "support/fake_link.h"

#include "console/halt.h"
#include "console/keyboard.h"
#include "link/link_environment.h"
#include "link/serial_port.h"

namespace {

FakeLink* active = nullptr;
constexpr PortHandle FAKE_PORT = 7;

// Looks without taking: the byte stays queued until fakeRead pops it. The first look starts its
// delay, so one with delay 5 first seen at 100 is due at 105.
bool front(FakeLink& l, uint8_t& value) {
    if (l.toHost.empty()) return false;
    FakeLink::Pending& p = l.toHost.front();
    if (!p.timed) {
        p.timed = true;
        p.readyAt = l.now + p.delayMs;
    }
    // The signed difference survives a wrap of the clock: now 0xFFFFFFFE against readyAt 2 gives
    // -4, so not yet due.
    if (int32_t(l.now - p.readyAt) < 0) return false;
    value = p.value;
    return true;
}

IoResult fakeRead(PortHandle, uint8_t* data, uint32_t length) {
    FakeLink& l = *active;
    ++l.reads;
    if (l.portDead) {
        l.now += 1;
        return {false, 0};
    }
    uint8_t value;
    if (length == 0 || !front(l, value)) {
        l.now += 1;
        return {true, 0};
    }
    // A successful read delivers one byte, however many were asked for.
    data[0] = value;
    l.toHost.pop_front();
    return {true, 1};
}

IoResult fakeWrite(PortHandle, const uint8_t* data, uint32_t length) {
    FakeLink& l = *active;
    if (l.portDead || l.writesFail) {
        l.now += 1;
        return {false, 0};
    }
    uint32_t n = length < l.writeCapacity ? length : l.writeCapacity;
    for (uint32_t i = 0; i < n; ++i) {
        l.fromHost.push_back(data[i]);
        if (l.onHostByte) l.onHostByte(data[i]);
    }
    // A short write costs 1 ms, so a host that keeps retrying at capacity 0 still sees time pass.
    if (n < length) l.now += 1;
    return {true, n};
}

// As a poll: ends when a byte is there, and at once on a port that has gone.
void fakeWaitForInput(PortHandle, uint32_t maxMs) {
    FakeLink& l = *active;
    if (l.portDead) return;
    uint8_t value;
    for (uint32_t i = 0; i < maxMs && !front(l, value); ++i) l.now += 1;
}

const LinkEnvironment FAKE_ENVIRONMENT = {
    [] { return std::vector<std::string>{"FAKE"}; },
    [](const std::string&) { return FAKE_PORT; },
    [](PortHandle, TimeoutProfile) { return true; },
    [](PortHandle, uint32_t) { return true; },
    fakeRead,
    fakeWrite,
    [](PortHandle) {},
    fakeWaitForInput,
    [] { return int32_t(5); },
    [] { return active->now; },
    [] { return int64_t(active->now / 1000); },
    [](uint32_t ms) { active->now += ms; },
};

int fakeKey() {
    if (active->keys.empty()) return END_OF_INPUT;
    int key = active->keys.front();
    active->keys.pop_front();
    return key;
}

[[noreturn]] void throwHalt() { throw RunHalted{}; }

}  // namespace

void FakeLink::send(std::initializer_list<uint8_t> bytes, uint32_t delayMs) {
    send(std::vector<uint8_t>(bytes), delayMs);
}

void FakeLink::send(const std::vector<uint8_t>& bytes, uint32_t delayMs) {
    for (uint8_t b : bytes) {
        toHost.push_back({b, delayMs, false, 0});
        delayMs = 0;
    }
}

void installFakeLink(FakeLink& link) {
    active = &link;
    setLinkEnvironment(&FAKE_ENVIRONMENT);
    setKeySource(fakeKey);
    setHaltHook(throwHalt);
    portHandle = FAKE_PORT;
}

void removeFakeLink() {
    setLinkEnvironment(nullptr);
    setKeySource(nullptr);
    setHaltHook(nullptr);
    active = nullptr;
}

// Fuzz target: one whole update run, in process, with every byte the device
// sends taken from the fuzzer's input and the link on a virtual clock.
//
// Input: byte 0 picks the user's key, byte 1 a fault of the link (below),
// the rest is the device's side of the dialogue, all of it ready at once.
// tests/fuzz/make-seeds turns real dialogues with zr48-sim into such inputs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/driver.h"
#include "console/output.h"
#include "link/link_environment.h"
#include "support/fake_link.h"
#include "support/run_state.h"

namespace {

void discardConsole(const char*, size_t) {}

const uint8_t KEYS[] = {'Y', 'y', 'N', 'E', 'x'};

// Byte 1: the low two bits choose what happens to the port, the other six
// (cubed, so that the whole run is within reach) after how many host bytes.
enum LinkFault : uint8_t { NO_FAULT = 0, PORT_DIES = 1, WRITES_FAIL = 2, WRITES_TRICKLE = 3 };

struct FaultPlan {
    LinkFault fault;
    uint32_t afterHostBytes;
};

FaultPlan faultPlan(uint8_t b) {
    uint32_t n = b >> 2;
    return {LinkFault(b & 3), n * n * n};
}

// The device of one run: its bytes, all ready from the start, and the port's
// state. Host bytes are counted, not kept: a whole update writes 2 MB.
struct FuzzPort {
    const uint8_t* bytes;
    size_t size;
    size_t next;
    uint64_t hostBytes;
    FaultPlan plan;
    uint32_t now;   // the virtual millisecond clock
};

FuzzPort port;

bool faultActive(LinkFault fault) { return port.plan.fault == fault && port.hostBytes >= port.plan.afterHostBytes; }

// A cable pulled: reads and writes fail at once.
bool portDead() { return faultActive(PORT_DIES); }

IoResult fuzzRead(PortHandle, uint8_t* data, uint32_t length) {
    if (portDead()) {
        port.now += 1;
        return {false, 0};
    }
    if (length == 0 || port.next >= port.size) {
        port.now += 1;   // a read under the transfer profile waits 1 ms
        return {true, 0};
    }
    data[0] = port.bytes[port.next++];
    return {true, 1};
}

// A driver that refuses writes, or a port that takes one byte per write.
IoResult fuzzWrite(PortHandle, const uint8_t*, uint32_t length) {
    if (portDead() || faultActive(WRITES_FAIL)) {
        port.now += 1;
        return {false, 0};
    }
    uint32_t taken = faultActive(WRITES_TRICKLE) && length > 1 ? 1 : length;
    port.hostBytes += taken;
    if (taken < length) port.now += 1;
    return {true, taken};
}

// Nothing more will come once the bytes are used up: the wait runs its full
// time at once. A port that has gone ends the wait at once, as a poll would.
void fuzzWaitForInput(PortHandle, uint32_t maxMs) {
    if (portDead()) return;
    if (port.next >= port.size) port.now += maxMs;
}

const LinkEnvironment FUZZ_ENVIRONMENT = {
    [] { return std::vector<std::string>{"FUZZ"}; },
    [](const std::string&) { return PortHandle(7); },
    [](PortHandle, TimeoutProfile) { return true; },
    [](PortHandle, uint32_t) { return true; },
    fuzzRead,
    fuzzWrite,
    [](PortHandle) {},
    fuzzWaitForInput,
    [] { return int32_t(5); },
    [] { return port.now; },
    [] { return int64_t(port.now / 1000); },
    [](uint32_t ms) { port.now += ms; },
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The run writes Log.txt into the working directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zr48-fuzz";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    resetRunState();
    port = {data + 2, size - 2, 0, 0, faultPlan(data[1]), 0};
    // The fake link supplies the key and the halt; the port is this file's.
    FakeLink keysAndHalt;
    keysAndHalt.keys = {KEYS[data[0] % sizeof KEYS]};
    installFakeLink(keysAndHalt);
    setLinkEnvironment(&FUZZ_ENVIRONMENT);
    setConsoleSink(discardConsole);
    try {
        runUpdate();
    } catch (const RunHalted&) {
        // A halted run is one of the ends the run may take.
    }
    removeFakeLink();
    resetRunState();
    return 0;
}

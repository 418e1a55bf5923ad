/*
 * Opens a port, sets its time-outs and line, and returns the handle without storing it in
 * portHandle, which applyTransferTimeouts and closePort act on. The last time-out profile set
 * successfully is remembered, because the receive loop in the transport decides by it whether to
 * wait or to read first.
 */
#include "link/serial_port.h"

#include "console/halt.h"
#include "console/output.h"
#include "link/link_environment.h"

PortHandle portHandle = INVALID_PORT;
bool portOpenFailed = false;

namespace {

TimeoutProfile portProfile = TimeoutProfile::Search;

const char* const SET_TIMEOUTS_FAILED = "SetCommTimeouts fail: %d\n";
constexpr uint32_t PAUSE_STEPS_PER_MILLISECOND = 1000000;

PortHandle openFailed() {
    portOpenFailed = true;
    countPause(OPEN_PAUSE_STEPS);
    return INVALID_PORT;
}

PortHandle configureFailed(PortHandle port) {
    // The port is open by now, so it is closed here, before INVALID_PORT hides the handle from the
    // caller.
    linkEnvironment().closePort(port);
    portOpenFailed = true;
    return INVALID_PORT;
}

// A name given with the prefix already (--port \\.\COM12) is taken as it is.
bool hasDevicePrefix(const std::string& name) {
    const std::string prefix = platformPortNamePrefix();
    return !prefix.empty() && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

PortHandle openPort(const std::string& name, uint32_t baudRate) {
    const LinkEnvironment& env = linkEnvironment();
    portOpenFailed = false;
    PortHandle port = env.openPort(name);
    if (port == INVALID_PORT) return openFailed();
    // The first open only shows that the port can be had; the handle returned comes from the
    // second, after a pause of about 1 ms.
    env.closePort(port);
    portOpenFailed = false;
    countPause(OPEN_PAUSE_STEPS);
    port = env.openPort(name);
    if (port == INVALID_PORT) return openFailed();
    if (!env.setTimeouts(port, TimeoutProfile::Search)) return configureFailed(port);
    portProfile = TimeoutProfile::Search;
    if (!env.configureLine(port, baudRate)) return configureFailed(port);
    return port;
}

std::string devicePath(const std::string& name) {
    const std::string prefix = platformPortNamePrefix();
    if (prefix.empty() || hasDevicePrefix(name) || name.size() < DEVICE_PREFIX_FROM_LENGTH) return name;
    return prefix + name;
}

bool portNameUsable(const std::string& name) {
    const size_t prefixLength = std::string(platformPortNamePrefix()).size();
    if (prefixLength == 0) return true;
    // For \\.\COM12 this is 9 - 4 = 5, within the 15 allowed. The subtraction cannot wrap, since a
    // name that has the prefix is at least as long as it.
    return name.size() - (hasDevicePrefix(name) ? prefixLength : 0) <= MAX_PORT_NAME_LENGTH;
}

void applyTransferTimeouts() {
    const LinkEnvironment& env = linkEnvironment();
    if (env.setTimeouts(portHandle, TimeoutProfile::Transfer)) {
        portProfile = TimeoutProfile::Transfer;
        return;
    }
    reportFormatted(SET_TIMEOUTS_FAILED, int(env.lastError()));
    formatText(SET_TIMEOUTS_FAILED, int(env.lastError()));
    consoleOnly(textBuffer);
    haltRun();
}

// Kept as a sleep of about the same length as the empty loop it stands for
// (a million steps took about a millisecond), so it never spins.
void countPause(uint32_t steps) {
    if (steps == 0) return;
    // Rounds to the nearest millisecond: 1000001 steps give 1, while 400000 give 0, which is
    // raised to 1 below so that a non-zero pause still sleeps.
    uint32_t milliseconds = (steps + PAUSE_STEPS_PER_MILLISECOND / 2) / PAUSE_STEPS_PER_MILLISECOND;
    linkEnvironment().sleepMilliseconds(milliseconds == 0 ? 1 : milliseconds);
}

void closePort() {
    if (portHandle == INVALID_PORT) return;
    linkEnvironment().closePort(portHandle);
    // Makes a second call return early instead of closing the same handle twice.
    portHandle = INVALID_PORT;
}

TimeoutProfile currentTimeoutProfile() { return portProfile; }

void resetSerialPortState() {
    portHandle = INVALID_PORT;
    portOpenFailed = false;
    portProfile = TimeoutProfile::Search;
}

#include "link/device_search.h"

#include <string>
#include <vector>

#include "console/catalogue.h"
#include "console/end_request.h"
#include "console/halt.h"
#include "console/output.h"
#include "link/link_environment.h"
#include "link/protocol_codes.h"
#include "link/serial_port.h"
#include "link/transport.h"

bool deviceAnswered = false;

namespace {

const char* const RULE_LINE = "\n========================================================\n";

void (*unusablePortHook)(const std::string& name) = nullptr;
// Where the device answered.
std::string devicePortName;

// A device that answers at all answers a probe within milliseconds; one that
// is still starting may miss the probe, which is then sent again.
constexpr uint32_t PROBE_AGAIN_REPLY_SECONDS = 2;
// Between tries on a port that is not there yet or did not answer.
constexpr uint32_t PROBE_AGAIN_PAUSE_MS = 500;

int64_t elapsedSeconds(int64_t start) { return linkEnvironment().secondsClock() - start; }

int32_t budgetFor(const std::vector<std::string>& ports) {
    return int32_t(SEARCH_SECONDS_PER_PORT * ports.size());
}

bool tryPort(const std::string& name) {
    report("..");
    if (!portNameUsable(name)) {
        if (unusablePortHook) unusablePortHook(name);
        return false;
    }
    portHandle = openPort(devicePath(name), LINK_BAUD_RATE);
    if (portHandle == INVALID_PORT || portOpenFailed) return false;
    linkFailed = false;
    if (!probeDevice()) return false;
    devicePortName = name;
    return true;
}

// The probe with each answer byte awaited for at most `replySeconds`.
bool probeWithin(uint32_t replySeconds) {
    linkFailed = false;
    sendByte(ACK);
    if (linkFailed) {
        closePort();
        return false;
    }
    int32_t reply[3];
    for (int32_t& value : reply) {
        value = receiveByteWithin(replySeconds);
        if (linkFailed) {
            closePort();
            return false;
        }
    }
    if (reply[0] == PROBE_REPLY[0] && reply[1] == PROBE_REPLY[1] && reply[2] == PROBE_REPLY[2]) return true;
    closePort();
    countPause(PROBE_PAUSE_STEPS);
    return false;
}

// One pass, last entry first; true when the device answered.
bool searchPass(const std::vector<std::string>& ports) {
    portOpenFailed = false;
    for (size_t i = ports.size(); i-- > 0;) {
        bool found = tryPort(ports[i]);
        portOpenFailed = false;
        if (found) return true;
    }
    return false;
}

[[noreturn]] void reportNotFound() {
    report(RULE_LINE);
    reportFormatted("%s\n\n", catalogue.notFoundText);
    for (const char* step : {catalogue.reconnectStep1Text, catalogue.reconnectStep2Text,
                             catalogue.reconnectStep3Text, catalogue.reconnectStep4Text}) {
        reportFormatted("\t%s\n", step);
    }
    report(RULE_LINE);
    haltRun();
}

}  // namespace

bool probeDevice() { return probeWithin(RECEIVE_LIMIT_MS / 1000); }

bool findDeviceAgain(uint32_t limitMs) {
    const LinkEnvironment& env = linkEnvironment();
    closePort();
    searching = true;
    const uint32_t start = env.tickCount();
    bool found = false;
    while (!found && env.tickCount() - start <= limitMs) {
        endRunIfRequested();
        portOpenFailed = false;
        portHandle = openPort(devicePath(devicePortName), LINK_BAUD_RATE);
        found = portHandle != INVALID_PORT && !portOpenFailed && probeWithin(PROBE_AGAIN_REPLY_SECONDS);
        if (!found) env.sleepMilliseconds(PROBE_AGAIN_PAUSE_MS);
    }
    portOpenFailed = false;
    if (found) applyTransferTimeouts();
    searching = false;
    return found;
}

void searchDevice() {
    const LinkEnvironment& env = linkEnvironment();
    portOpenFailed = false;
    searching = true;
    std::vector<std::string> ports = env.listPorts();
    int32_t budget = budgetFor(ports);
    reportFormatted("%s.\n", catalogue.searchText);
    const int64_t start = env.secondsClock();
    bool found = false;
    for (;;) {
        endRunIfRequested();
        // With nothing to try, a pass is empty and the list would be read
        // again at full speed until the clock moves on.
        if (ports.empty()) env.sleepMilliseconds(EMPTY_LIST_PAUSE_MS);
        found = searchPass(ports);
        int64_t elapsed = elapsedSeconds(start);
        if (found || elapsed > budget) break;
        ports = env.listPorts();
        budget = budgetFor(ports);
    }
    // The budget decides only whether another pass starts: a device that has
    // answered is there, however long the ports before it took.
    if (found) {
        deviceAnswered = true;
        applyTransferTimeouts();
        searching = false;
        return;
    }
    reportNotFound();
}

void setUnusablePortHook(void (*hook)(const std::string& name)) { unusablePortHook = hook; }

void resetSearchState() {
    unusablePortHook = nullptr;
    deviceAnswered = false;
    devicePortName.clear();
}

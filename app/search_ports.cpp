/*
 * Puts its own port list and port opening into a copy of the link environment, so that the search
 * passes through here. openWatched hands each open on to the environment saved before, and turns a
 * refusal into a port event and, when asked, a verbose line. The functions share their state
 * through this file's variables, which watchSearchPorts sets before it installs them.
 */
#include "app/search_ports.h"

#include "app/verbose.h"
#include "link/device_search.h"
#include "link/link_environment.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "records/run_events.h"
#include "records/run_record.h"

namespace {

std::vector<std::string> chosenPorts;
bool verbose = false;
LinkEnvironment baseEnvironment;
LinkEnvironment watchedEnvironment;
// The search opens a port, closes it and opens it again at once before it
// probes: the first open of a path is the start of a try.
std::string reopening;

std::vector<std::string> listChosenPorts() { return chosenPorts; }

// The port's name as the user knows it, without the device-namespace prefix.
std::string portName(const std::string& path) {
    const std::string prefix = platformPortNamePrefix();
    // The comparison also holds for a path shorter than the prefix, which then comes back whole,
    // as does one without the prefix.
    if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return path;
}

const char* refusalState(int32_t error) {
    switch (platformOpenFailure(error)) {
    case OpenFailure::Denied: return "denied";
    case OpenFailure::Busy: return "busy";
    case OpenFailure::Missing: return "missing";
    case OpenFailure::Other: break;
    }
    return "failed";
}

PortHandle openWatched(const std::string& path) {
    const bool again = path == reopening;
    // Cleared on each call, so only two successful opens in a row of one path count as a
    // reopening: A, A records A as the port, while A, B, A is three separate tries.
    reopening.clear();
    if (verbose && !again) verboseLine("trying " + portName(path));
    PortHandle port = baseEnvironment.openPort(path);
    if (port == INVALID_PORT) {
        // Read at once, before the event and the verbose line do output of their own that could
        // replace the error.
        int32_t error = baseEnvironment.lastError();
        emitPortEvent(portName(path), refusalState(error));
        if (verbose) {
            verboseLine(portName(path) + ": cannot open: " + platformErrorText(error) + openFailureHint(error));
        }
        return port;
    }
    if (again) runRecord.port = portName(path);
    else reopening = path;
    return port;
}

void noteUnusablePort(const std::string& name) {
    verboseLine(portName(name) + ": skipped: a name of more than " + std::to_string(MAX_PORT_NAME_LENGTH) +
                " characters cannot be opened");
}

}  // namespace

void watchSearchPorts(const std::vector<std::string>& ports, bool verboseLines) {
    chosenPorts = ports;
    verbose = verboseLines;
    baseEnvironment = linkEnvironment();
    watchedEnvironment = baseEnvironment;
    if (!chosenPorts.empty()) watchedEnvironment.listPorts = listChosenPorts;
    watchedEnvironment.openPort = openWatched;
    // Handed over by address, which is why the environment is a variable of the file and not of
    // this function.
    setLinkEnvironment(&watchedEnvironment);
    setUnusablePortHook(verbose ? noteUnusablePort : nullptr);
}

std::string openFailureHint(int32_t error) {
    switch (platformOpenFailure(error)) {
    case OpenFailure::Denied:
        return " (permission denied: add your user to the dialout group, then log in again)";
    case OpenFailure::Busy: return " (busy: another program holds the port)";
    case OpenFailure::Missing: return " (vanished: the port is not there; unplugged?)";
    case OpenFailure::Other: break;
    }
    return "";
}

#include "sessions.h"

#include <cstdio>

#include "exchange.h"
#include "findings.h"
#include "unit.h"
#include "wire.h"

namespace {

// After the dialogue: anything more the host sends is a stray byte.
void linger(uint32_t ms) {
    int b;
    while (!wireEnded() && (b = wireListen(ms)) >= 0) findings.trailingBytes.push_back(uint8_t(b));
    if (!findings.trailingBytes.empty())
        violation(std::to_string(findings.trailingBytes.size()) + " byte(s) after the end of the dialogue");
}

// Session n of the unit as it now stands. The faults asked for happen once,
// in the first session; a later one meets a sound device.
SimOptions sessionOptions(const SimOptions& unit, int n) {
    SimOptions session = unit;
    if (n > 1) session.faults = FaultOptions();
    return session;
}

void printVerdict(const SimOptions& session, int n) {
    std::string verdict = verdictLine();
    if (session.stay) verdict += " session=" + std::to_string(n);
    std::printf("%s\n", verdict.c_str());
    for (const std::string& v : findings.violations) std::printf("zr48-sim: violation: %s\n", v.c_str());
    std::fflush(stdout);
}

// The line is gone for good, or the simulator is to end.
bool lineGone() {
    const std::string& reason = wireEndReason();
    return reason == "signal" || reason == "cable-pulled";
}

}  // namespace

std::vector<std::string> runSessions(SimOptions& unit) {
    std::vector<std::string> records;
    for (int n = 1;;) {
        SimOptions session = sessionOptions(unit, n);
        uint64_t fromHost = wireBytesFromHost(), toHost = wireBytesToHost();
        runDevice(session);
        if (findings.end.empty()) findings.end = wireEndReason();
        if (findings.end == "done") linger(session.lingerMs);
        bool last = !unit.stay || lineGone();
        // A unit waiting in its cradle records only the sessions a host spoke in.
        if (wireBytesFromHost() > fromHost || (last && records.empty())) {
            printVerdict(session, n);
            std::string members = sessionMembers(session, wireBytesFromHost() - fromHost, wireBytesToHost() - toHost);
            members += ",\n  \"session\": " + std::to_string(n);
            members += std::string(",\n  \"imagesIdentical\": ") + (dueImagesIdentical() ? "true" : "false");
            records.push_back(members);
            settleUnit(unit);
            ++n;
        }
        if (last) return records;
        wireNextSession();
        findings = Findings();
    }
}

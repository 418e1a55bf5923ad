#include "sessions.h"

#include <unistd.h>

#include <cstdio>

#include "chaos_line.h"
#include "exchange.h"
#include "findings.h"
#include "protocol.h"
#include "unit.h"
#include "wire.h"

namespace {

// After the dialogue: anything more the host sends is a stray byte, but for
// the probe of a next host where the unit stays in its cradle (true then).
bool linger(uint32_t ms, bool stay) {
    int b;
    bool probe = false;
    while (!wireEnded() && (b = wireListen(ms)) >= 0) {
        if (stay && b == ACK) {
            probe = true;
            break;
        }
        findings.trailingBytes.push_back(uint8_t(b));
    }
    if (!findings.trailingBytes.empty())
        violation(std::to_string(findings.trailingBytes.size()) + " byte(s) after the end of the dialogue");
    return probe;
}

// Session n of the unit as it now stands. The faults asked for happen once,
// in the first session; a later one meets a sound device.
SimOptions sessionOptions(const SimOptions& unit, int n) {
    SimOptions session = unit;
    if (n > 1) session.faults = FaultOptions();
    return session;
}

// The device holds a whole image that is not the package's after the line
// changed or lost a byte: one of the image, or one that led the host astray
// (a challenge byte that keyed its scrambler apart from the device's).
bool blindSpot() {
    if (!wireHostBytesDamaged() && !wireDeviceBytesDamaged()) return false;
    for (int n = 1; n <= 3; ++n)
        if (findings.phase[n].written && imageComplete(n) && imageState(n) != "identical") return true;
    return false;
}

void printVerdict(const SimOptions& session, int n, bool spot) {
    std::string verdict = verdictLine();
    if (session.stay)
        verdict += " session=" + std::to_string(n) + " imagesIdentical=" + (dueImagesIdentical() ? "true" : "false") +
                   " blindSpot=" + (spot ? "true" : "false");
    std::printf("%s\n", verdict.c_str());
    for (const std::string& v : findings.violations) std::printf("zr48-sim: violation: %s\n", v.c_str());
    std::fflush(stdout);
}

// A unit whose cable was pulled, plugged in again where the schedule says
// so; its new port, "" when it stays out.
std::string comeBack(const SimOptions& unit) {
    uint32_t ms = chaosComebackMs();
    std::string path;
    if (ms == 0 || !wireComeBack(ms, path) || !announcePort(unit, path)) return "";
    return path;
}

// A bootloader taken whole in this session whose install the schedule fails:
// the unit comes back with its old one, or with none.
bool installFails(const SimOptions& session) {
    if (session.faults.bootInstall == InstallFault::NONE || !imageAccepted(3)) return false;
    faultInjected(session.faults.bootInstall == InstallFault::OLD ? "bootloader install failed, the old one kept"
                                                                  : "bootloader install failed, none left");
    return true;
}

void failInstall(const SimOptions& session, SimOptions& unit) {
    if (session.faults.bootInstall == InstallFault::OLD) {
        unit.bootloaderMajor = session.bootloaderMajor;
        unit.bootloaderMinor = session.bootloaderMinor;
        unit.heldImage[3] = session.heldImage[3];
        return;
    }
    parseVersion("blank", unit.bootloaderMajor, unit.bootloaderMinor);
    unit.heldImage[3] = "incomplete";
}

bool goneForGood(const SimOptions& session) {
    if (!session.faults.goneAfterUpdate || !imageAccepted(3)) return false;
    faultInjected("the unit did not come back after its update");
    return true;
}

// A unit that never answers again: what the host sends is taken and dropped
// until it stays quiet for the idle time (or the simulator is ended).
void stayDead(const SimOptions& unit) {
    while (wireReceive(unit.idleMs, true) >= 0) {
    }
}

std::string quotedOrNull(const std::string& text) { return text.empty() ? "null" : "\"" + text + "\""; }

// Points the stable name at `path`, never leaving it half made.
bool linkTo(const std::string& link, const std::string& path) {
    const std::string temporary = link + ".tmp";
    unlink(temporary.c_str());
    return symlink(path.c_str(), temporary.c_str()) == 0 && std::rename(temporary.c_str(), link.c_str()) == 0;
}

// A unit that has installed its new bootloader starts again as a new USB
// device: its port goes, and comes back under another name.
bool reenumerate(SimOptions& unit) {
    wireLeaveBus();
    if (!unit.reenumerateLink.empty()) unit.linkPath = unit.reenumerateLink;
    std::string path;
    return wireComeBack(unit.reenumerateMs, path) && announcePort(unit, path);
}

}  // namespace

bool announcePort(const SimOptions& options, const std::string& path) {
    if (!options.linkPath.empty() && !linkTo(options.linkPath, path)) return false;
    wireStableName(options.linkPath);
    if (!options.portFile.empty()) {
        // Written whole under another name first, so a reader never sees half a path.
        std::string temporary = options.portFile + ".tmp";
        FILE* f = std::fopen(temporary.c_str(), "w");
        if (!f) return false;
        std::fprintf(f, "%s\n", path.c_str());
        if (std::fclose(f) != 0 || std::rename(temporary.c_str(), options.portFile.c_str()) != 0) return false;
    }
    // Printed once the file holds it: a reader of either never sees an old path after the new.
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return true;
}

std::vector<std::string> runSessions(SimOptions& unit) {
    std::vector<std::string> records;
    bool afterRestart = false, leftovers = false;
    bool probeHeard = false;
    for (int n = 1;;) {
        SimOptions session = sessionOptions(unit, n);
        chaosSession(n);
        findings.afterRestart = afterRestart;
        findings.leftoversExpected = leftovers;
        uint64_t fromHost = wireBytesFromHost(), toHost = wireBytesToHost();
        runDevice(session, probeHeard);
        if (findings.end.empty()) findings.end = wireEndReason();
        const bool failedInstall = installFails(session);
        const bool gone = goneForGood(session);
        probeHeard = !gone && findings.end == "done" && linger(session.lingerMs, unit.stay);
        std::string reason = wireEndReason();
        bool ending = !unit.stay || reason == "signal" || reason == "cable-pulled";
        // A unit waiting in its cradle records only the sessions a host spoke in.
        bool record = wireBytesFromHost() > fromHost || (ending && records.empty());
        bool spot = blindSpot();
        if (record) printVerdict(session, n, spot);
        std::string comeback = reason == "cable-pulled" && unit.stay ? comeBack(unit) : "";
        if (record) {
            std::string members = sessionMembers(session, wireBytesFromHost() - fromHost, wireBytesToHost() - toHost);
            members += ",\n  \"session\": " + std::to_string(n);
            members += std::string(",\n  \"imagesIdentical\": ") + (dueImagesIdentical() ? "true" : "false");
            members += std::string(",\n  \"blindSpot\": ") + (spot ? "true" : "false");
            members += std::string(",\n  \"afterRestart\": ") + (findings.afterRestart ? "true" : "false");
            members += ",\n  \"bytesIgnored\": " + std::to_string(findings.bytesIgnored);
            long before = findings.violationsBeforeFault;
            members += ",\n  \"violationsBeforeFault\": " +
                       std::to_string(before < 0 ? findings.violations.size() : size_t(before));
            members += ",\n  \"comeback\": " + quotedOrNull(comeback);
            records.push_back(members);
            chaosRefusalsMade(findings.faultsInjected);
            chaos.blindSpot = chaos.blindSpot || spot;
            if (!comeback.empty()) chaos.comeback = comeback;
            const bool newBootloader = findings.phase[3].written && accepted(3);
            settleUnit(unit);
            if (failedInstall) failInstall(session, unit);
            ++n;
            if (newBootloader && unit.reenumerateMs > 0 && !reenumerate(unit)) return records;
        }
        if (gone) {
            stayDead(unit);
            return records;
        }
        if (ending && comeback.empty()) return records;
        // Until a probe comes, the host's last dialogue may still be arriving.
        bool probed = findings.probes > 0;
        afterRestart = reason == "restart" || (afterRestart && !probed);
        leftovers = afterRestart || findings.violationsBeforeFault >= 0 || (leftovers && !probed);
        wireNextSession();
        findings = Findings();
    }
}

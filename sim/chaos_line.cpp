/*
 * Applies the drawn faults of `chaos` to bytes as they pass in either direction. Each byte's
 * position is looked up among the faults still waiting; a match is stamped with the current
 * session and a description, noted on the wire record, and then the byte is changed, dropped or
 * held back, or the caller is told of a cut or restart. Refusals are only stamped afterwards, from
 * what the device reports.
 */
#include "chaos_line.h"

#include <cstdio>
#include <string>

#include "findings.h"
#include "wire.h"

namespace {

// Must not be 0 when a fault fires: 0 in a fault's `session` marks it as still waiting.
int session = 1;
uint32_t comebackMs = 0;

std::string hex(uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// The fault waiting for this byte, if any; each fires once.
ChaosFault* due(const LinePosition& at, bool deviceSide) {
    for (ChaosFault& f : chaos.faults) {
        if (f.session || f.kind == ChaosKind::REFUSAL || f.deviceSide != deviceSide) continue;
        uint32_t byte = deviceSide ? at.deviceByte : at.hostByte;
        if (f.stage == at.stage && f.block == at.block && f.byte == byte) return &f;
    }
    return nullptr;
}

void fired(ChaosFault& f, const std::string& what) {
    f.session = session;
    f.what = what;
    wireNote(std::string("chaos ") + kindName(f.kind) + ": " + what);
    // From here the host answers a dialogue the protocol does not describe.
    bool offScript = f.kind == ChaosKind::NOISE || f.kind == ChaosKind::DELAY_OVER || f.kind == ChaosKind::RESTART;
    // The first such fault fixes the count; -1 means none has yet.
    if (offScript && findings.violationsBeforeFault < 0)
        findings.violationsBeforeFault = long(findings.violations.size());
}

}  // namespace

HostByteFate chaosHostByte(const LinePosition& at, uint8_t& value, uint32_t& ms) {
    ChaosFault* f = due(at, false);
    if (!f) return HostByteFate::DELIVER;
    switch (f->kind) {
        case ChaosKind::CUT:
            comebackMs = f->ms;
            fired(*f, "cable pulled after host byte " + hex(value));
            return HostByteFate::CUT;
        case ChaosKind::RESTART:
            ms = f->ms;
            fired(*f, "restart at host byte " + hex(value));
            return HostByteFate::RESTART;
        // Only noise gets here: due() passes over refusals, and drawn delays count device bytes.
        default:
            if (f->lost) {
                fired(*f, "host byte " + hex(value) + " lost");
                return HostByteFate::LOST;
            }
            fired(*f, "host byte " + hex(value) + " arrived as " + hex(uint8_t(value ^ f->flip)));
            // Flips the drawn bit: 41 with a flip of 04 arrives as 45.
            value ^= f->flip;
            return HostByteFate::DELIVER;
    }
}

bool chaosDeviceByte(const LinePosition& at, uint8_t& value, uint32_t& delayMs) {
    delayMs = 0;
    ChaosFault* f = due(at, true);
    if (!f) return true;
    if (f->kind == ChaosKind::DELAY_UNDER || f->kind == ChaosKind::DELAY_OVER) {
        delayMs = f->ms;
        fired(*f, "device byte " + hex(value) + " held " + std::to_string(f->ms) + " ms");
        return true;
    }
    if (f->lost) {
        fired(*f, "device byte " + hex(value) + " lost");
        return false;
    }
    fired(*f, "device byte " + hex(value) + " arrived as " + hex(uint8_t(value ^ f->flip)));
    value ^= f->flip;
    return true;
}

void chaosSession(int n) { session = n; }

// Reading clears the time, so one cut's comeback is not used for a later one.
uint32_t chaosComebackMs() {
    uint32_t ms = comebackMs;
    comebackMs = 0;
    return ms;
}

void chaosRefusalsMade(const std::vector<std::string>& faultsInjected) {
    if (faultsInjected.empty()) return;
    std::string what;
    for (const std::string& text : faultsInjected) what += (what.empty() ? "" : "; ") + text;
    for (ChaosFault& f : chaos.faults)
        if (f.kind == ChaosKind::REFUSAL && !f.session) {
            // Call this before chaosSession() moves on, or the refusal is booked to the wrong
            // session.
            f.session = session;
            f.what = what;
        }
}

// The device from the probe to the phases: device check, identification,
// the answer byte, authentication, and the phase announcements.
#include <ctime>
#include <random>

#include "device_keys.h"
#include "exchange.h"
#include "findings.h"
#include "package_layout.h"
#include "protocol.h"
#include "wire.h"

// State the functions here share. `options` is a bare pointer that runDevice sets to the caller's
// object, so that object must outlive the session, and nothing that goes through opts() may run
// before runDevice.
DeviceRun device;

namespace {

// A host that writes a block writes it whole; a gap this long inside one
// means no more of it is coming.
constexpr uint32_t BLOCK_GAP_MS = 2000;
// How long to listen for a second byte after a failure whose host reaction
// is bounded by the updater, not fixed by the protocol.
constexpr uint32_t FAILURE_TAIL_MS = 2000;
// All 24 bits of the major and all 8 of the minor set, which is how erased flash reads.
constexpr uint32_t BLANK_MAJOR = 0xFFFFFF;
constexpr uint32_t BLANK_MINOR = 0xFF;

const SimOptions& opts() { return *device.options; }

// The host's comparison value of a version: the minor read as a decimal fraction.
float comparisonValue(uint32_t major, uint32_t minor) {
    float x = float(minor);
    // The body runs at least once, so minor 3 becomes 0.3 and 25 goes 2.5, then 0.25. Minor 10
    // goes 1.0, then 0.1, which makes 3.10 equal to 3.1 and lower than 3.9.
    do {
        x = float((long double)x * 0.1L);
    } while (x >= 1.0f);
    return float(float(major) + x);
}

// Writes the low 24 bits of the major, high byte first, then the minor, each XORed with the mask:
// 3.1 is 00 00 03 01 before masking.
void versionBytes(uint32_t major, uint32_t minor, uint8_t mask, uint8_t* out) {
    out[0] = uint8_t(major >> 16) ^ mask;
    out[1] = uint8_t(major >> 8) ^ mask;
    out[2] = uint8_t(major) ^ mask;
    out[3] = uint8_t(minor) ^ mask;
}

// `heard` means linger() already took the next host's AA off the wire, so the first pass uses that
// byte instead of reading one. False means the wire gave no more bytes.
bool probe(bool heard) {
    wireStage(SEARCH);
    for (;;) {
        // The search closes the port after a failed probe and opens it again.
        int b = heard ? ACK : wireReceive(opts().idleMs, true);
        // Cleared at once, or a bad-probe fault would answer the same probe again without the host
        // sending anything.
        heard = false;
        if (b < 0) return false;
        if (b != ACK && findings.leftoversExpected) {
            // The rest of a dialogue a restart or the line cut short.
            ++findings.bytesIgnored;
            continue;
        }
        if (b != ACK) {
            violation("probe: expected AA, got " + hexByte(b));
            continue;
        }
        ++findings.probes;
        // With badProbes at 2, the first two probes get the damaged reply and the third the good
        // one.
        if (findings.badProbeReplies < opts().faults.badProbes) {
            ++findings.badProbeReplies;
            faultInjected("probe answered 55 AA 98");
            wireSendGroup(BAD_PROBE_REPLY, 3);
            continue;
        }
        wireSendGroup(PROBE_REPLY, 3);
        return true;
    }
}

// False has two meanings, told apart by findings.end: "done" when the device itself ended the
// dialogue, still empty when the wire ended, in which case runSessions fills in the wire's reason.
bool deviceCheck() {
    const SimOptions& o = opts();
    wireStage(IDENTIFICATION);
    int b = hostByte();
    if (b < 0) return false;
    if (b != ACK) violation("device check: expected AA, got " + hexByte(b));
    wireSendGroup(o.checkBytes, 4);
    findings.checkEchoCorrect = true;
    for (int i = 0; i < 4; ++i) {
        b = hostByte();
        if (b < 0) return false;
        // A wrong echo is recorded but does not stop the dialogue, so the later steps can still be
        // observed.
        if (b != o.checkBytes[i]) {
            findings.checkEchoCorrect = false;
            violation("device check: check byte " + std::to_string(i) + " echoed as " + hexByte(b) + ", sent " +
                      hexByte(o.checkBytes[i]));
        }
    }
    uint8_t status = o.faults.deviceFault ? DEVICE_FAULT : o.status;
    wireSend(status);
    if (status == DEVICE_FAULT) {
        faultInjected("status DEVICE_FAULT");
        findings.end = "done";
        return false;
    }
    // Four bytes of software version, six of serial, four of bootloader version, each part under
    // its own mask. Serial 0x48A0175C with prefix 5A A5 goes out as 5A A5 48 A0 17 5C before
    // masking.
    uint8_t reply[14];
    versionBytes(o.softwareMajor, o.softwareMinor, SOFTWARE_VERSION_MASK, reply);
    const uint8_t serial[6] = {o.serialPrefix[0], o.serialPrefix[1], uint8_t(o.serialNumber >> 24),
                               uint8_t(o.serialNumber >> 16), uint8_t(o.serialNumber >> 8), uint8_t(o.serialNumber)};
    for (int i = 0; i < 6; ++i) reply[4 + i] = serial[i] ^ SERIAL_MASK;
    versionBytes(o.bootloaderMajor, o.bootloaderMinor, BOOTLOADER_VERSION_MASK, reply + 10);
    wireSendGroup(reply, 14);
    findings.identificationSent = true;
    return true;
}

void makeChallenge(uint8_t challenge[16]) {
    const SimOptions& o = opts();
    if (o.fixedChallenge) {
        for (int i = 0; i < 16; ++i) challenge[i] = o.challenge[i];
        return;
    }
    // The XOR binds tighter than the conditional, so a given seed is used unchanged and repeats
    // the same challenge; the clock is mixed in only when there is no seed.
    std::mt19937 random(o.seeded ? o.seed : std::random_device{}() ^ uint32_t(std::time(nullptr)));
    for (int i = 0; i < 16; ++i) challenge[i] = uint8_t(random());
}

bool authenticate() {
    const FaultOptions& f = opts().faults;
    wireStage(AUTHENTICATION);
    findings.authenticationStarted = true;
    for (uint8_t opener : PROBE_REPLY) {
        int b = hostByte();
        if (b < 0) return false;
        if (b != opener)
            violation("authentication opener: expected " + hexByte(opener) + ", got " + hexByte(b));
        // Echoes what arrived, even when it is not the expected opener.
        wireSend(uint8_t(b));
    }
    makeChallenge(findings.challenge);
    findings.challengeEchoCorrect = true;
    // Runs in lockstep: the next challenge byte goes out only after the host has answered the one
    // before.
    for (int i = 0; i < 16; ++i) {
        wireSend(findings.challenge[i]);
        int b = hostByte();
        if (b < 0) return false;
        if (b != findings.challenge[i]) findings.challengeEchoCorrect = false;
    }
    if (!findings.challengeEchoCorrect) violation("authentication: challenge echoed wrongly");
    if (f.challengeNak) {
        faultInjected("NAK instead of the go-ahead");
        wireSend(NAK);
        findings.goAhead = NAK;
        findings.end = "done";
        return false;
    }
    wireSend(ACK);
    findings.goAhead = ACK;

    // Derived from the challenge as sent, not as echoed, so a byte changed on the line leaves the
    // two sides with different keys.
    device.key = deriveDeviceKey(findings.challenge);
    uint8_t expected[10];
    expectedResponse(device.key, expected);
    findings.responseCorrect = true;
    for (int i = 0; i < 10; ++i) {
        int b = hostByte();
        if (b < 0) return false;
        findings.responseReceived[i] = uint8_t(b);
        // Counted as the bytes arrive, so a response cut short still shows how far it got.
        findings.responseBytes = uint32_t(i + 1);
        if (b != expected[i]) findings.responseCorrect = false;
        if (f.responseEcho == i) {
            faultInjected("response byte " + std::to_string(i) + " echoed wrongly");
            wireSend(wrongEcho(uint8_t(b)));
        } else {
            wireSend(uint8_t(b));
        }
    }
    if (!findings.responseCorrect) violation("authentication: response does not match the challenge");
    bool accept = findings.responseCorrect && !f.verdictNak;
    if (findings.responseCorrect && f.verdictNak) faultInjected("NAK verdict");
    findings.verdict = accept ? ACK : NAK;
    wireSend(uint8_t(findings.verdict));
    // A wrongly echoed response byte ends the session too, even where the verdict sent was ACK.
    if (!accept || f.responseEcho >= 0) {
        // The host has failed the authentication and ends its run.
        findings.end = "done";
        return false;
    }
    return true;
}

PhaseResult runPhase(int n) {
    if (n == 1) return runSpiPhase();
    if (n == 2) return runApplicationPhase();
    return runBootloaderPhase();
}

void runPhases() {
    const uint8_t announce[4] = {0, SPI_PHASE, APP_PHASE, BOOT_PHASE};
    const uint8_t skip[4] = {0, SKIP_SPI, SKIP_APP, SKIP_BOOT};
    // Phases 1 and 2 share one condition; index 0 is padding so that phase numbers index directly.
    const bool due[4] = {false, findings.planSoftware, findings.planSoftware, findings.planBootloader};
    for (int n = 1; n <= 3; ++n) {
        std::string name = "phase " + std::to_string(n);
        PhaseFindings& p = findings.phase[n];
        int b = hostByte();
        if (b < 0) return;
        findings.phaseBytes.push_back(uint8_t(b));
        p.announcement = b;
        // A skipped phase has no closing byte; the next byte read is the following phase's
        // announcement.
        if (b == skip[n]) {
            if (due[n]) violation(name + " skipped though due");
            continue;
        }
        if (b != announce[n]) {
            violation(name + ": expected " + hexByte(announce[n]) + " or " + hexByte(skip[n]) + ", got " + hexByte(b));
            return;
        }
        if (!due[n]) violation(name + " announced though not due");
        wireStage(PHASE_1 + n - 1);
        PhaseResult r = runPhase(n);
        if (r.next == PhaseNext::STOP) {
            // If the wire ended, findings.end stays empty so that the wire's own reason is
            // reported.
            if (!wireEnded()) findings.end = "done";
            return;
        }
        // failureTail may already have taken the closing byte off the wire; reading again would
        // wait for one that is not coming.
        int closing = r.next == PhaseNext::HAVE_CLOSING ? r.closing : hostByte();
        if (closing < 0) return;
        findings.phaseBytes.push_back(uint8_t(closing));
        p.closing = closing;
        if (closing == PHASE_OK) {
            if (p.failedOnDevice) violation(name + " closed with FD after a failure: " + p.failure);
            else if (imageState(n) != "identical") violation(name + " closed with FD, image " + imageState(n));
            continue;
        }
        if (closing != NAK) {
            violation(name + ": expected closing byte FD or EE, got " + hexByte(closing));
            return;
        }
        if (!p.failedOnDevice) violation(name + " closed with EE though the device found nothing wrong");
        // The host halts after a failed phase.
        findings.end = "done";
        return;
    }
    findings.end = "done";
}

}  // namespace

int protocolVariant(uint32_t major, uint32_t minor) {
    float scaled = float(double(minor) * 0.1);
    float value = float(double(major) + double(scaled));
    return value <= 1.2f ? 1 : 2;
}

void duePlan(const SimOptions& o, bool& software, bool& bootloader) {
    float packageApp = comparisonValue(PACKAGE_APP_VERSION >> 8, PACKAGE_APP_VERSION & 0xFF);
    float packageBoot = comparisonValue(PACKAGE_BOOTLOADER_VERSION >> 8, PACKAGE_BOOTLOADER_VERSION & 0xFF);
    // Erased flash is due whatever the package holds, the bootloader's too.
    bool blank = o.softwareMajor == BLANK_MAJOR && o.softwareMinor == BLANK_MINOR;
    bool blankBootloader = o.bootloaderMajor == BLANK_MAJOR && o.bootloaderMinor == BLANK_MINOR;
    // Strictly greater, so an equal bootloader is left alone, while equal software is due again
    // below. The blank test is needed because a major of 0xFFFFFF would otherwise compare as newer
    // than the package.
    bootloader = blankBootloader || packageBoot > comparisonValue(o.bootloaderMajor, o.bootloaderMinor);
    software = blank || packageApp >= comparisonValue(o.softwareMajor, o.softwareMinor);
}

int hostByte() { return wireReceive(opts().idleMs); }

// Most significant byte first: 00 00 21 00 gives 0x2100. On false, `word` holds just the bytes
// that came.
bool hostWord(uint32_t& word) {
    word = 0;
    for (int i = 0; i < 4; ++i) {
        int b = hostByte();
        if (b < 0) return false;
        word = (word << 8) | uint32_t(b);
    }
    return true;
}

// Waits the idle time for the first byte but only BLOCK_GAP_MS for each later one. Returns the
// count received, 0 if none came; a short block leaves the rest of the buffer untouched. `block`
// must have room for BLOCK_SIZE bytes.
uint32_t hostBlock(uint8_t* block) {
    int b = hostByte();
    if (b < 0) return 0;
    block[0] = uint8_t(b);
    uint32_t got = 1;
    while (got < BLOCK_SIZE && (b = wireListen(BLOCK_GAP_MS)) >= 0) block[got++] = uint8_t(b);
    return got;
}

// After a failure the host may send one byte or two, and the last is taken as the closing. An
// earlier one is logged here, because runPhases logs just the closing.
PhaseResult failureTail() {
    int first = hostByte();
    if (first < 0) return stop();
    int second = wireListen(FAILURE_TAIL_MS);
    if (second < 0) return haveClosing(first);
    findings.phaseBytes.push_back(uint8_t(first));
    return haveClosing(second);
}

// Reads a full BLOCK_SIZE, so the buffer must be filled. The largest sum is 256 * 255 = 65280.
uint32_t blockSum(const uint8_t* block) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) sum += block[i];
    return sum;
}

void runDevice(const SimOptions& options, bool probeHeard) {
    device.options = &options;
    // Copied anew for each session, leaving the caller's options unchanged.
    device.rejectsLeft = options.faults.rejects;
    findings.variant = protocolVariant(options.bootloaderMajor, options.bootloaderMinor);
    duePlan(options, findings.planSoftware, findings.planBootloader);
    if (!probe(probeHeard) || !deviceCheck()) return;
    int answer = hostByte();
    if (answer < 0) return;
    findings.answer = answer;
    if (answer != ACK && answer != NAK && answer != 0x00)
        violation("answer byte: expected AA, EE or 00, got " + hexByte(answer));
    if (!findings.planSoftware && !findings.planBootloader && answer != NAK)
        violation("answer byte: nothing to update, expected EE, got " + hexByte(answer));
    // A refusal, or an unexpected answer already recorded as a violation, ends the session as
    // "done" before authentication.
    if (answer != ACK) {
        findings.end = "done";
        return;
    }
    if (!authenticate()) return;
    runPhases();
}

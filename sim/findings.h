// What the device saw during one run: filled by the dialogue, written out as
// the verdict line and the JSON report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

struct SegmentFindings {
    bool seen = false;
    uint32_t length = 0;
    uint32_t address = 0;
    int mode = -1;
    bool headerMatches = false;
    bool engineeringMarker = false;
    uint64_t bytesReceived = 0;
    uint64_t bytesDiffering = 0;
};

struct PhaseFindings {
    int announcement = -1;  // the phase or skip byte, -1 when none came
    int closing = -1;       // the driver's closing byte, -1 when none came
    uint32_t blocksExpected = 0;
    uint32_t blocksAccepted = 0;
    uint32_t blocksDiffering = 0;
    uint32_t firstDifferingBlock = 0;
    uint32_t checksumsRejected = 0;  // wrong checksums the device sent
    uint32_t resends = 0;
    bool failedOnDevice = false;     // the device knows this phase went wrong
    bool written = false;            // the device began to overwrite this image
    std::string failure;
};

struct Findings {
    int variant = 0;
    bool planSoftware = false;
    bool planBootloader = false;

    uint32_t probes = 0;
    uint32_t badProbeReplies = 0;
    bool checkEchoCorrect = false;
    bool identificationSent = false;
    int answer = -1;

    bool authenticationStarted = false;
    uint8_t challenge[16] = {};
    bool challengeEchoCorrect = false;
    int goAhead = -1;
    bool responseCorrect = false;
    uint8_t responseReceived[10] = {};
    uint32_t responseBytes = 0;
    int verdict = -1;

    std::vector<uint8_t> phaseBytes;  // every announcement and closing byte, in order
    PhaseFindings phase[4];           // 1, 2, 3
    SegmentFindings segments[4];
    bool spiEndSeen = false;
    bool precheckReceived = false;
    bool precheckCorrect = false;
    uint8_t precheck[5] = {};
    uint32_t bootHeaderLength = 0;
    uint32_t bootHeaderWord = 0;
    bool bootVerifyRequested = false;
    uint32_t bootSumSent = 0;

    bool afterRestart = false;        // the session began with the unit's restart
    bool leftoversExpected = false;   // after a restart or a fault on the line
    uint32_t bytesIgnored = 0;        // host bytes before the probe, then
    // Violations counted before a fault on the line left the host off the
    // protocol's script (noise, a delay over a limit, a restart); -1: none did.
    long violationsBeforeFault = -1;
    std::vector<std::string> faultsInjected;
    std::vector<std::string> violations;
    std::vector<uint8_t> trailingBytes;  // anything after the dialogue ended
    std::string end;
};

extern Findings findings;

void violation(const std::string& text);
void faultInjected(const std::string& text);
// "identical", "different", "incomplete" or "absent" for phase 1, 2 or 3.
std::string imageState(int phase);
// Every block and byte of the image arrived, whatever their values.
bool imageComplete(int phase);
// Every image the session's plan made due ended identical to the package
// (true when nothing was due).
bool dueImagesIdentical();
std::string verdictLine();
// The report's members for the session that has just ended, as text.
std::string sessionMembers(const SimOptions& session, uint64_t bytesFromHost, uint64_t bytesToHost);
// The report: the first session's members at the top, then every session,
// the unit, and the chaos schedule with what came of it ("" without one).
bool writeReport(const std::string& path, const std::vector<std::string>& sessions, const std::string& unit,
                 const std::string& chaos);
std::string hexByte(int value);

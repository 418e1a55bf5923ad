/*
 * Keeps one shared record of a session, judges from its counters whether each image arrived whole
 * and equal to the package, and writes the result as a verdict line and as JSON. imageState()
 * gives the one-word judgement that the verdict line, the report and dueImagesIdentical() share.
 * sessionMembers() reads the shared record, so its text must be taken before another session's
 * findings replace it; writeReport() then works from finished texts alone.
 */
#include "findings.h"

#include <cstdio>
#include <vector>

#include "protocol.h"
#include "unit.h"
#include "wire.h"

Findings findings;

namespace {

// Indexed by phase number, so entry 0 is a filler. imageState() compares the announcement with it:
// another byte, or -1 when none came, does not match and the image counts as absent.
const uint8_t PHASE_BYTE[4] = {0, SPI_PHASE, APP_PHASE, BOOT_PHASE};

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (uint8_t(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(uint8_t(c)));
            out += esc;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string hexBytes(const uint8_t* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hexByte(bytes[i]);
    return out;
}

// -1 marks a byte that never came, which must not be confused with a received FF; hexByte() alone
// would print both as FF.
std::string byteOrNull(int value) { return value < 0 ? "null" : quoted(hexByte(value)); }
const char* boolean(bool b) { return b ? "true" : "false"; }

// A segment with a wrong header counts as different even when its data matches. Segments not seen
// are passed over here, since spiComplete() treats them as missing.
bool spiDiffers() {
    for (const SegmentFindings& s : findings.segments)
        if (s.seen && (!s.headerMatches || s.bytesDiffering)) return true;
    return findings.phase[1].blocksDiffering > 0;
}

bool spiComplete() {
    for (const SegmentFindings& s : findings.segments)
        if (!s.seen || s.bytesReceived < s.length) return false;
    const PhaseFindings& p = findings.phase[1];
    // Without the second test a phase whose block count was never set would pass as complete, 0 of
    // 0.
    return p.blocksAccepted == p.blocksExpected && p.blocksExpected > 0;
}

// Returns an object without its closing brace: sessionMembers() adds the members peculiar to each
// phase and closes it.
std::string phaseJson(int n) {
    const PhaseFindings& p = findings.phase[n];
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"announcement\": %s, \"closing\": %s, \"image\": %s, \"blocksExpected\": %u, "
                  "\"blocksAccepted\": %u, \"blocksDiffering\": %u, \"firstDifferingBlock\": %u, "
                  "\"checksumsRejected\": %u, \"resends\": %u, \"failedOnDevice\": %s, \"failure\": %s",
                  byteOrNull(p.announcement).c_str(), byteOrNull(p.closing).c_str(), quoted(imageState(n)).c_str(),
                  p.blocksExpected, p.blocksAccepted, p.blocksDiffering, p.firstDifferingBlock, p.checksumsRejected,
                  p.resends, boolean(p.failedOnDevice), quoted(p.failure).c_str());
    return line;
}

std::string segmentJson(const SegmentFindings& s) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"seen\": %s, \"length\": %u, \"address\": %u, \"mode\": %d, \"headerMatches\": %s, "
                  "\"engineeringMarker\": %s, \"bytesReceived\": %llu, \"bytesDiffering\": %llu}",
                  boolean(s.seen), s.length, s.address, s.mode, boolean(s.headerMatches),
                  boolean(s.engineeringMarker), (unsigned long long)s.bytesReceived,
                  (unsigned long long)s.bytesDiffering);
    return line;
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
    return out + "]";
}

std::string byteList(const std::vector<uint8_t>& bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + quoted(hexByte(bytes[i]));
    return out + "]";
}

}  // namespace

std::string hexByte(int value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", unsigned(value & 0xFF));
    return text;
}

void violation(const std::string& text) {
    findings.violations.push_back(text);
    wireNote("violation: " + text);
}

void faultInjected(const std::string& text) {
    findings.faultsInjected.push_back(text);
    wireNote("fault: " + text);
}

// The order of the tests decides. A missing announcement outranks the counters, and a difference
// outranks missing data: with 3 of 10 blocks accepted and 1 differing the answer is "different",
// not "incomplete".
std::string imageState(int phase) {
    const PhaseFindings& p = findings.phase[phase];
    if (p.announcement != PHASE_BYTE[phase]) return "absent";
    if (phase == 1) {
        if (spiDiffers()) return "different";
        return spiComplete() ? "identical" : "incomplete";
    }
    if (p.blocksDiffering) return "different";
    return p.blocksExpected > 0 && p.blocksAccepted == p.blocksExpected ? "identical" : "incomplete";
}

// Looks neither at the announcement nor at differences, so an image can be complete here while
// imageState() calls it "different".
bool imageComplete(int phase) {
    if (phase == 1) return spiComplete();
    const PhaseFindings& p = findings.phase[phase];
    return p.blocksExpected > 0 && p.blocksAccepted == p.blocksExpected;
}

bool dueImagesIdentical() {
    // Phases 1 and 2 both belong to the software, phase 3 to the bootloader; entry 0 just lines
    // the index up. A due image whose phase was skipped is "absent" and makes the result false.
    const bool due[4] = {false, findings.planSoftware, findings.planSoftware, findings.planBootloader};
    for (int n = 1; n <= 3; ++n)
        if (due[n] && imageState(n) != "identical") return false;
    return true;
}

std::string verdictLine() {
    return "zr48-sim: verdict: spi=" + imageState(1) + " app=" + imageState(2) + " boot=" + imageState(3) +
           " violations=" + std::to_string(findings.violations.size()) + " end=" + findings.end;
}

// The text has no outer braces and no comma at its end, because writeReport() places the first
// session's text twice: at the top level and inside that session's own object.
std::string sessionMembers(const SimOptions& o, uint64_t bytesFromHost, uint64_t bytesToHost) {
    const Findings& r = findings;
    std::string out;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "  \"identity\": {\"serialNumber\": \"%08X\", \"software\": \"%s\", \"bootloader\": \"%s\", "
                  "\"checkBytes\": \"%s\", \"status\": \"%s\"},\n",
                  o.serialNumber, versionText(o.softwareMajor, o.softwareMinor).c_str(),
                  versionText(o.bootloaderMajor, o.bootloaderMinor).c_str(), hexBytes(o.checkBytes, 4).c_str(),
                  hexByte(o.status).c_str());
    out += line;
    out += "  \"variant\": " + std::to_string(r.variant) + ",\n";
    out += std::string("  \"plan\": {\"software\": ") + boolean(r.planSoftware) +
           ", \"bootloader\": " + boolean(r.planBootloader) + "},\n";
    out += "  \"probes\": " + std::to_string(r.probes) +
           ",\n  \"badProbeReplies\": " + std::to_string(r.badProbeReplies) + ",\n";
    out += std::string("  \"checkEchoCorrect\": ") + boolean(r.checkEchoCorrect) +
           ",\n  \"identificationSent\": " + boolean(r.identificationSent) + ",\n";
    out += "  \"answer\": " + byteOrNull(r.answer) + ",\n";
    std::snprintf(line, sizeof line,
                  "  \"authentication\": {\"started\": %s, \"challenge\": \"%s\", \"challengeEchoCorrect\": %s, "
                  "\"goAhead\": %s, \"response\": \"%s\", \"responseCorrect\": %s, \"verdict\": %s},\n",
                  boolean(r.authenticationStarted), hexBytes(r.challenge, 16).c_str(), boolean(r.challengeEchoCorrect),
                  byteOrNull(r.goAhead).c_str(), hexBytes(r.responseReceived, r.responseBytes).c_str(),
                  boolean(r.responseCorrect), byteOrNull(r.verdict).c_str());
    out += line;
    out += "  \"phaseBytes\": " + byteList(r.phaseBytes) + ",\n";
    out += "  \"phase1\": " + phaseJson(1) + ", \"spiEnd\": " + boolean(r.spiEndSeen) + ", \"segments\": [";
    for (int i = 0; i < 4; ++i) out += (i ? ", " : "") + segmentJson(r.segments[i]);
    out += "]},\n";
    out += "  \"phase2\": " + phaseJson(2) + ", \"precheck\": \"" +
           (r.precheckReceived ? hexBytes(r.precheck, 5) : "") +
           "\", \"precheckCorrect\": " + boolean(r.precheckCorrect) + "},\n";
    // This tail starts with a comma and ends with the brace that phaseJson(3) leaves out. It is
    // formatted first and appended after the phase's own members.
    std::snprintf(line, sizeof line,
                  ", \"headerLength\": %u, \"headerWord\": %u, \"verifyRequested\": %s, \"sumSent\": \"%08X\"},\n",
                  r.bootHeaderLength, r.bootHeaderWord, boolean(r.bootVerifyRequested), r.bootSumSent);
    out += "  \"phase3\": " + phaseJson(3) + line;
    out += "  \"spi\": " + quoted(imageState(1)) + ",\n  \"app\": " + quoted(imageState(2)) +
           ",\n  \"boot\": " + quoted(imageState(3)) + ",\n";
    out += "  \"faultsInjected\": " + list(r.faultsInjected) + ",\n";
    out += "  \"violations\": " + list(r.violations) + ",\n";
    out += "  \"violationCount\": " + std::to_string(r.violations.size()) + ",\n";
    out += "  \"trailingBytes\": " + byteList(r.trailingBytes) + ",\n";
    out += "  \"bytesFromHost\": " + std::to_string(bytesFromHost) +
           ",\n  \"bytesToHost\": " + std::to_string(bytesToHost) + ",\n";
    out += "  \"end\": " + quoted(r.end);
    return out;
}

// `sessions` must hold at least one text, since front() is read without a test.
bool writeReport(const std::string& path, const std::vector<std::string>& sessions, const std::string& unit,
                 const std::string& chaos) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // The top level is the first session, as the report of a unit that answers once always was.
    std::fprintf(f, "{\n%s,\n  \"sessions\": [", sessions.front().c_str());
    for (size_t i = 0; i < sessions.size(); ++i) {
        std::string indented;
        // The copy in the list sits one level deeper, so each line break gains two spaces. String
        // values written by quoted() are untouched, as it has already turned their line breaks
        // into escapes.
        for (char c : sessions[i]) indented += c == '\n' ? "\n  " : std::string(1, c);
        std::fprintf(f, "%s{\n  %s\n  }", i ? ", " : "", indented.c_str());
    }
    std::fprintf(f, "],\n  \"unit\": %s", unit.c_str());
    if (!chaos.empty()) std::fprintf(f, ",\n  \"chaos\": %s", chaos.c_str());
    std::fprintf(f, "\n}\n");
    // Buffered output may reach the disk as late as the closing, so a full disk can show up here
    // and must count as a failed report.
    return std::fclose(f) == 0;
}

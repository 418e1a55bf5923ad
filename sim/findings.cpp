#include "findings.h"

#include <cstdio>

#include "protocol.h"
#include "wire.h"

Findings findings;

namespace {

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

std::string byteOrNull(int value) { return value < 0 ? "null" : quoted(hexByte(value)); }
const char* boolean(bool b) { return b ? "true" : "false"; }

bool spiDiffers() {
    for (const SegmentFindings& s : findings.segments)
        if (s.seen && (!s.headerMatches || s.bytesDiffering)) return true;
    return findings.phase[1].blocksDiffering > 0;
}

bool spiComplete() {
    for (const SegmentFindings& s : findings.segments)
        if (!s.seen || s.bytesReceived < s.length) return false;
    const PhaseFindings& p = findings.phase[1];
    return p.blocksAccepted == p.blocksExpected && p.blocksExpected > 0;
}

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

std::string verdictLine() {
    return "zr48-sim: verdict: spi=" + imageState(1) + " app=" + imageState(2) + " boot=" + imageState(3) +
           " violations=" + std::to_string(findings.violations.size()) + " end=" + findings.end;
}

bool writeReport(const std::string& path, const SimOptions& o) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const Findings& r = findings;
    std::fprintf(f, "{\n");
    std::fprintf(f,
                 "  \"identity\": {\"serialNumber\": \"%08X\", \"software\": \"%u.%u\", \"bootloader\": \"%u.%u\", "
                 "\"checkBytes\": \"%s\", \"status\": \"%s\"},\n",
                 o.serialNumber, o.softwareMajor, o.softwareMinor, o.bootloaderMajor, o.bootloaderMinor,
                 hexBytes(o.checkBytes, 4).c_str(), hexByte(o.status).c_str());
    std::fprintf(f, "  \"variant\": %d,\n", r.variant);
    std::fprintf(f, "  \"plan\": {\"software\": %s, \"bootloader\": %s},\n", boolean(r.planSoftware),
                 boolean(r.planBootloader));
    std::fprintf(f, "  \"probes\": %u,\n  \"badProbeReplies\": %u,\n", r.probes, r.badProbeReplies);
    std::fprintf(f, "  \"checkEchoCorrect\": %s,\n  \"identificationSent\": %s,\n", boolean(r.checkEchoCorrect),
                 boolean(r.identificationSent));
    std::fprintf(f, "  \"answer\": %s,\n", byteOrNull(r.answer).c_str());
    std::fprintf(f,
                 "  \"authentication\": {\"started\": %s, \"challenge\": \"%s\", \"challengeEchoCorrect\": %s, "
                 "\"goAhead\": %s, \"response\": \"%s\", \"responseCorrect\": %s, \"verdict\": %s},\n",
                 boolean(r.authenticationStarted), hexBytes(r.challenge, 16).c_str(), boolean(r.challengeEchoCorrect),
                 byteOrNull(r.goAhead).c_str(), hexBytes(r.responseReceived, r.responseBytes).c_str(),
                 boolean(r.responseCorrect), byteOrNull(r.verdict).c_str());
    std::fprintf(f, "  \"phaseBytes\": %s,\n", byteList(r.phaseBytes).c_str());
    std::fprintf(f, "  \"phase1\": %s, \"spiEnd\": %s, \"segments\": [", phaseJson(1).c_str(), boolean(r.spiEndSeen));
    for (int i = 0; i < 4; ++i) std::fprintf(f, "%s%s", i ? ", " : "", segmentJson(r.segments[i]).c_str());
    std::fprintf(f, "]},\n");
    std::fprintf(f, "  \"phase2\": %s, \"precheck\": \"%s\", \"precheckCorrect\": %s},\n", phaseJson(2).c_str(),
                 r.precheckReceived ? hexBytes(r.precheck, 5).c_str() : "", boolean(r.precheckCorrect));
    std::fprintf(f,
                 "  \"phase3\": %s, \"headerLength\": %u, \"headerWord\": %u, \"verifyRequested\": %s, "
                 "\"sumSent\": \"%08X\"},\n",
                 phaseJson(3).c_str(), r.bootHeaderLength, r.bootHeaderWord, boolean(r.bootVerifyRequested),
                 r.bootSumSent);
    std::fprintf(f, "  \"spi\": %s,\n  \"app\": %s,\n  \"boot\": %s,\n", quoted(imageState(1)).c_str(),
                 quoted(imageState(2)).c_str(), quoted(imageState(3)).c_str());
    std::fprintf(f, "  \"faultsInjected\": %s,\n", list(r.faultsInjected).c_str());
    std::fprintf(f, "  \"violations\": %s,\n", list(r.violations).c_str());
    std::fprintf(f, "  \"violationCount\": %zu,\n", r.violations.size());
    std::fprintf(f, "  \"trailingBytes\": %s,\n", byteList(r.trailingBytes).c_str());
    std::fprintf(f, "  \"bytesFromHost\": %llu,\n  \"bytesToHost\": %llu,\n",
                 (unsigned long long)wireBytesFromHost(), (unsigned long long)wireBytesToHost());
    std::fprintf(f, "  \"end\": %s\n}\n", quoted(r.end).c_str());
    return std::fclose(f) == 0;
}

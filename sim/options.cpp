/*
 * Turns the command line into a SimOptions, checking values as they are read. parseOptions() walks
 * the arguments from left to right and hands values to small parsers that return success or
 * failure, so a later option replaces what an earlier one set and the first bad one stops the
 * parsing. Repeated --fault options add up in one FaultOptions through parseFault(). A parser that
 * fails may leave its target partly changed, so a caller must then drop the result.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chaos_plan.h"
#include "unit.h"

namespace {

bool parseNumber(const std::string& text, unsigned long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // Base 0 reads the prefix: "16" and "0x10" both give 16, but "010" is octal and gives 8. Text
    // left after the number makes the whole value invalid.
    value = std::strtoull(text.c_str(), &end, 0);
    return end && *end == '\0';
}

bool parseU32(const std::string& text, uint32_t& value) {
    unsigned long long v;
    // Parsed in 64 bits first, so 4294967296 is refused instead of wrapping to 0.
    if (!parseNumber(text, v) || v > 0xFFFFFFFFull) return false;
    value = uint32_t(v);
    return true;
}

bool parseByte(const std::string& text, uint8_t& value) {
    unsigned long long v;
    // Bytes are written in hexadecimal, with or without 0x.
    std::string t = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text : "0x" + text;
    // The prefix makes "10" mean 16 here, while parseU32() reads it as 10.
    if (!parseNumber(t, v) || v > 0xFF) return false;
    value = uint8_t(v);
    return true;
}

// "AA,BB,..." or "AABB..." into exactly n bytes.
bool parseBytes(const std::string& text, uint8_t* out, size_t n) {
    // Separators are dropped first, so "AA,BB" and "AABB" look alike. A byte therefore needs both
    // its digits: "A,BB" fails the length test for two bytes.
    std::string digits;
    for (char c : text)
        if (c != ',' && c != ' ' && c != ':') digits += c;
    if (digits.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i)
        if (!parseByte(digits.substr(2 * i, 2), out[i])) return false;
    return true;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        // When no separator is left, `at` is npos and the huge length is cut to the end of the
        // text. Empty parts are kept: "2:" gives "2" and "", which the number parsers then refuse.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// PHASE:BLOCK[:COUNT]
bool parseBlockFault(const std::string& text, BlockFault& fault, uint32_t defaultCount) {
    auto parts = split(text, ':');
    uint32_t phase = 0;
    // The number of parts is tested before parts[1] is touched. Phases run from 1 to 3 and blocks
    // count from 1.
    if (parts.size() < 2 || parts.size() > 3 || !parseU32(parts[0], phase) || phase < 1 ||
        phase > 3 || !parseU32(parts[1], fault.block) || fault.block == 0)
        return false;
    fault.phase = int(phase);
    // Stays in force when the third part is absent: "2:5" with a default of 1 gives count 1,
    // "2:5:3" gives 3.
    fault.count = defaultCount;
    return parts.size() == 2 || (parseU32(parts[2], fault.count) && fault.count > 0);
}

bool parseEchoFault(const std::string& arg, EchoFault& fault) {
    if (arg == "wrong") fault = EchoFault::WRONG;
    else if (arg == "missing") fault = EchoFault::MISSING;
    else return false;
    return true;
}

bool parseIndex(const std::string& arg, int& index, int limit) {
    uint32_t v;
    // `limit` is one past the last index: 10 admits 0 to 9. An empty argument fails too, so these
    // faults cannot do without one.
    if (!parseU32(arg, v) || v >= uint32_t(limit)) return false;
    index = int(v);
    return true;
}

}  // namespace

bool parseVersion(const std::string& text, uint32_t& major, uint32_t& minor) {
    if (text == "blank") {
        // The largest values the two parts may have, 24 bits and 8 bits of ones, stand for a blank
        // version.
        major = 0xFFFFFF;
        minor = 0xFF;
        return true;
    }
    size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    // Each part is a number of its own, not a decimal fraction: "1.10" has minor 10 and differs
    // from "1.1".
    return parseU32(text.substr(0, dot), major) && major <= 0xFFFFFF &&
           parseU32(text.substr(dot + 1), minor) && minor <= 0xFF;
}

bool parseFault(const std::string& text, FaultOptions& f) {
    // With no "=" the name is the whole text. hasArg keeps "name" apart from "name=", whose
    // argument is also empty.
    size_t eq = text.find('=');
    std::string name = text.substr(0, eq);
    std::string arg = eq == std::string::npos ? "" : text.substr(eq + 1);
    bool hasArg = eq != std::string::npos;
    if (name == "bad-probe") {
        // Without a number the fault lasts for as many probes as the counter can hold; a given
        // number overwrites this.
        f.badProbes = 0xFFFFFFFFu;
        return !hasArg || parseU32(arg, f.badProbes);
    }
    // The assignment yields true, so the result depends on hasArg alone: a fault that takes no
    // argument is refused when one is given.
    if (name == "device-fault") return (f.deviceFault = true) && !hasArg;
    if (name == "challenge-nak") return (f.challengeNak = true) && !hasArg;
    if (name == "response-echo") return parseIndex(arg, f.responseEcho, 10);
    if (name == "verdict-nak") return (f.verdictNak = true) && !hasArg;
    if (name == "precheck-echo") return parseIndex(arg, f.precheckEcho, 5);
    if (name == "spi-erase-echo") return parseEchoFault(arg, f.spiErase);
    if (name == "boot-erase-echo") return parseEchoFault(arg, f.bootErase);
    if (name == "segment-echo") return parseIndex(arg, f.segmentEcho, 4);
    if (name == "spi-end-echo") return (f.spiEndEcho = true) && !hasArg;
    if (name == "reject") {
        BlockFault b;
        if (!parseBlockFault(arg, b, 1)) return false;
        f.rejects.push_back(b);
        return true;
    }
    if (name == "checksum-missing") {
        BlockFault b;
        // Here the count is a number of bytes, 2 unless given; for "reject" above it is a number
        // of repeats, 1 unless given.
        if (!parseBlockFault(arg, b, 2)) return false;
        f.missingChecksums.push_back(b);
        return true;
    }
    // Zero is refused because blocks count from 1.
    if (name == "continuation-missing") return parseU32(arg, f.continuationMissing) && f.continuationMissing;
    if (name == "go-on-missing") return parseU32(arg, f.goOnMissing) && f.goOnMissing;
    if (name == "confirmation") {
        // BLOCK:HEX, or BLOCK:none for no confirmation at all
        auto parts = split(arg, ':');
        uint8_t value = 0;
        if (parts.size() != 2 || !parseU32(parts[0], f.confirmationBlock) || !f.confirmationBlock) return false;
        if (parts[1] == "none") {
            // -1 lies outside the range of a byte, so it can stand for no confirmation without
            // hiding a real value.
            f.confirmationValue = -1;
            return true;
        }
        if (!parseByte(parts[1], value)) return false;
        f.confirmationValue = value;
        return true;
    }
    if (name == "boot-sum-wrong") return (f.bootSumWrong = true) && !hasArg;
    if (name == "boot-sum-missing") {
        // Without an argument the fault covers all 4 bytes of the sum; an argument may name 1 to
        // 4.
        f.bootSumMissing = 4;
        return !hasArg || (parseU32(arg, f.bootSumMissing) && f.bootSumMissing >= 1 && f.bootSumMissing <= 4);
    }
    if (name == "boot-install") {
        if (arg == "old") f.bootInstall = InstallFault::OLD;
        else if (arg == "erased") f.bootInstall = InstallFault::ERASED;
        else return false;
        return true;
    }
    if (name == "gone-after-update") return (f.goneAfterUpdate = true) && !hasArg;
    if (name == "silent-after" || name == "close-after") {
        // These counts are read in 64 bits, without the limit that parseU32() sets.
        unsigned long long v;
        if (!parseNumber(arg, v)) return false;
        (name == "silent-after" ? f.silentAfter : f.closeAfter) = (long long)v;
        return true;
    }
    return false;
}

void printUsage() {
    // The text serves as the printf format, so a percent sign in it would have to be doubled.
    std::printf(
        "usage: zr48-sim [options]\n"
        "Plays a ZR48 on a pseudo-terminal; prints the terminal's path first.\n"
        "  --port-file F        also write the path to F\n"
        "  --report F           JSON report of the run\n"
        "  --transcript F       every byte, both directions, microsecond stamps\n"
        "sessions:\n"
        "  --stay               stay in the cradle: after a session, wait for the probe again\n"
        "  --link L             keep the symbolic link L to the terminal (a stable port name)\n"
        "  --reenumerate MS     after Phase-3 is accepted: no terminal for MS, then a new one\n"
        "  --reenumerate-link L the stable name it then comes back under (default: --link)\n"
        "                       (without it: answer one session and end)\n"
        "  --state-out F        the unit's state at exit: serial, versions, what each image holds\n"
        "  --state-in F         start as that unit; options after it change it further\n"
        "chaos (a fault schedule drawn from a seed; implies --stay):\n"
        "  --chaos SEED         draw the schedule; the same seed, profile and unit give the same one\n"
        "  --chaos-profile P    the mix of kinds: all (default), quick (all but delays), cut,\n"
        "                       restart, delay, delay-under, delay-over, refusal, noise\n"
        "  --chaos-plan         print the schedule as one JSON line and end, opening no terminal\n"
        "identity:\n"
        "  --serial N           serial number (default 0x48A0175C)\n"
        "  --serial-prefix HH,HH  the two leading serial bytes\n"
        "  --software M.m       software version, or 'blank' (default 3.1)\n"
        "  --bootloader M.m     bootloader version, or 'blank' (default 1.3)\n"
        "  --check-bytes HH,HH,HH,HH\n"
        "  --status HH          status byte of the device check (DD: fault)\n"
        "  --challenge 32-hex-digits | --seed N   (default: random)\n"
        "wire:\n"
        "  --baud N             pace bytes as an 8N1 line (10 bit times each)\n"
        "  --latency-ms X       turnaround before each reply\n"
        "  --spi-erase-ms N, --boot-erase-ms N   erase times\n"
        "  --idle-ms N          host silence that ends the run (default 90000)\n"
        "  --linger-ms N        listening after the dialogue (default 1000)\n"
        "faults (--fault NAME[=ARG], repeatable):\n"
        "  bad-probe[=N]  device-fault  challenge-nak  response-echo=I  verdict-nak  precheck-echo=I\n"
        "  spi-erase-echo=wrong|missing  boot-erase-echo=wrong|missing\n"
        "  segment-echo=I  spi-end-echo  reject=PHASE:BLOCK[:COUNT]\n"
        "  checksum-missing=PHASE:BLOCK[:BYTES]  continuation-missing=BLOCK\n"
        "  go-on-missing=BLOCK  confirmation=BLOCK:HH|none  boot-sum-wrong\n"
        "  boot-sum-missing[=BYTES]  silent-after=N  close-after=N\n"
        "  boot-install=old|erased (an accepted bootloader fails to install)\n"
        "  gone-after-update (after an accepted Phase-3 the unit never answers again)\n"
        "  (with --stay, faults happen in the first session only)\n");
}

// When this returns false the reason has already gone to stderr, and main() adds the usage text.
bool parseOptions(int argc, char** argv, SimOptions& o) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // Ends the process at once with status 0, so asking for help succeeds even when a bad
        // option follows.
        if (name == "--help" || name == "-h") {
            printUsage();
            std::exit(0);
        }
        // Options without a value must be handled before the next test, which would refuse them at
        // the end of the line; elsewhere they would swallow the argument after them.
        if (name == "--stay" || name == "--chaos-plan") {
            (name == "--stay" ? o.stay : o.chaosPlanOnly) = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zr48-sim: %s needs a value\n", name.c_str());
            return false;
        }
        std::string value = argv[++i];
        // Stays true for plain text options; the parsers clear it, and one message after the chain
        // covers their failures.
        bool ok = true;
        if (name == "--port-file") o.portFile = value;
        else if (name == "--report") o.reportFile = value;
        else if (name == "--transcript") o.transcriptFile = value;
        else if (name == "--serial") ok = parseU32(value, o.serialNumber);
        else if (name == "--serial-prefix") ok = parseBytes(value, o.serialPrefix, 2);
        else if (name == "--software") ok = parseVersion(value, o.softwareMajor, o.softwareMinor);
        else if (name == "--bootloader") ok = parseVersion(value, o.bootloaderMajor, o.bootloaderMinor);
        else if (name == "--check-bytes") ok = parseBytes(value, o.checkBytes, 4);
        else if (name == "--status") ok = parseByte(value, o.status);
        else if (name == "--challenge") ok = (o.fixedChallenge = parseBytes(value, o.challenge, 16));
        else if (name == "--seed") ok = (o.seeded = parseU32(value, o.seed));
        else if (name == "--baud") ok = parseU32(value, o.baud);
        else if (name == "--latency-ms") {
            char* end = nullptr;
            // A fraction is allowed here, such as 0.5. Text after the number and values below zero
            // are refused.
            o.latencyMs = std::strtod(value.c_str(), &end);
            ok = end && *end == '\0' && o.latencyMs >= 0;
        } else if (name == "--spi-erase-ms") ok = parseU32(value, o.spiEraseMs);
        else if (name == "--boot-erase-ms") ok = parseU32(value, o.bootEraseMs);
        else if (name == "--idle-ms") ok = parseU32(value, o.idleMs);
        else if (name == "--linger-ms") ok = parseU32(value, o.lingerMs);
        else if (name == "--fault") ok = parseFault(value, o.faults);
        else if (name == "--state-out") o.stateOut = value;
        else if (name == "--link") o.linkPath = value;
        else if (name == "--reenumerate") ok = parseU32(value, o.reenumerateMs);
        else if (name == "--reenumerate-link") o.reenumerateLink = value;
        else if (name == "--chaos") {
            unsigned long long seed;
            ok = o.chaos = parseNumber(value, seed);
            o.chaosSeed = seed;
        } else if (name == "--chaos-profile") {
            o.chaosProfile = value;
            ok = knownChaosProfile(value);
        }
        else if (name == "--state-in") {
            // Where it stands among the options: identity options after it change the unit further.
            std::string error;
            // Prints its own message and returns at once, since `error` can say more than the
            // general text below.
            if (!readUnitState(value, o, error)) {
                std::fprintf(stderr, "zr48-sim: --state-in: %s\n", error.c_str());
                return false;
            }
        }
        else {
            std::fprintf(stderr, "zr48-sim: unknown option %s\n", name.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "zr48-sim: bad value for %s: %s\n", name.c_str(), value.c_str());
            return false;
        }
    }
    // Tested after the loop, so the two options may come in either order.
    if (o.chaosPlanOnly && !o.chaos) {
        std::fprintf(stderr, "zr48-sim: --chaos-plan needs --chaos SEED\n");
        return false;
    }
    return true;
}

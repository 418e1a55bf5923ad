// Build-time generator: validates the device key file and the firmware package
// handed to the build, and writes the headers and assembler that embed them.
// It runs on the build host (also when the target is Windows), so it uses only
// the standard library.
//
//   buildgen keys KEYFILE OUT_HEADER
//   buildgen sample-package OUT_DIR [LANGUAGE_CODE]
//   buildgen package PACKAGE_DIR OUT_HEADER OUT_ASM elf|coff
//
// Every refusal is one line naming the file and the rule, and exit code 1.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void refuse(const std::string& file, const std::string& rule) {
    std::fprintf(stderr, "zr48 build: %s: %s\n", file.c_str(), rule.c_str());
    std::exit(1);
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Rewrites a generated file only when its content changes, so that an
// unchanged package or key file does not trigger a rebuild.
void writeIfChanged(const std::string& path, const std::string& content) {
    std::string old;
    if (readFile(path, old) && old == content) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) refuse(path, "cannot be written");
    out << content;
}

bool parseNumber(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    size_t pos = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    uint64_t v = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + d;
        if (v > 0xFFFFFFFFull) return false;
    }
    value = v;
    return true;
}

struct Entry {
    std::vector<uint64_t> values;
    std::vector<std::string> texts;
};

// NAME = VALUE lines, '#' comments, values separated by blanks.
std::map<std::string, Entry> parseSettings(const std::string& file) {
    std::string content;
    if (!readFile(file, content)) refuse(file, "file is missing or unreadable");
    std::map<std::string, Entry> result;
    std::istringstream lines(content);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::string where = "line " + std::to_string(number);
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        size_t eq = line.find('=');
        std::istringstream words(line.substr(0, eq == std::string::npos ? line.size() : eq));
        std::string name, extra;
        words >> name;
        if (name.empty() && eq == std::string::npos) continue;
        if (eq == std::string::npos || name.empty() || (words >> extra))
            refuse(file, where + ": expected NAME = VALUE");
        if (result.count(name)) refuse(file, where + ": " + name + " is given twice");
        Entry entry;
        std::istringstream values(line.substr(eq + 1));
        std::string word;
        while (values >> word) {
            uint64_t v;
            if (!parseNumber(word, v)) refuse(file, where + ": " + name + ": '" + word + "' is not a number");
            entry.values.push_back(v);
            entry.texts.push_back(word);
        }
        if (entry.values.empty()) refuse(file, where + ": " + name + " has no value");
        result[name] = entry;
    }
    return result;
}

const Entry& need(const std::map<std::string, Entry>& settings, const std::string& file,
                  const std::string& name, size_t count, uint64_t maxValue) {
    auto it = settings.find(name);
    if (it == settings.end()) refuse(file, name + " is missing");
    if (it->second.values.size() != count)
        refuse(file, name + " must have " + std::to_string(count) + " value" + (count == 1 ? "" : "s"));
    for (uint64_t v : it->second.values)
        if (v > maxValue) refuse(file, name + " values must be at most " + std::to_string(maxValue));
    return it->second;
}

void requireDistinct(const std::string& file, const std::string& name, const std::vector<uint64_t>& values) {
    std::set<uint64_t> seen(values.begin(), values.end());
    if (seen.size() != values.size()) refuse(file, name + " entries must be distinct");
}

std::string byteList(const std::vector<uint64_t>& values) {
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s0x%02X", i ? ", " : "", unsigned(values[i]));
        s += buf;
    }
    return s;
}

int generateKeys(const std::string& file, const std::string& outHeader) {
    auto settings = parseSettings(file);
    static const std::set<std::string> known = {
        "SOFTWARE_VERSION_MASK", "SERIAL_MASK", "BOOTLOADER_VERSION_MASK", "CHALLENGE_ORDER",
        "KEY_POSITIONS", "RESPONSE_POSITIONS", "RESPONSE_MASK", "PRECHECK_MIX_1", "PRECHECK_MIX_2",
        "PRECHECK_SHIFT", "PRECHECK_ADDEND", "BLOCK_XOR_POSITION", "KEY_XOR_POSITION",
        "NIBBLE_SUBSTITUTION", "ENGINEERING_ACCESS_CODE"};
    for (const auto& kv : settings)
        if (!known.count(kv.first)) refuse(file, "unknown name " + kv.first);

    const Entry& softwareMask = need(settings, file, "SOFTWARE_VERSION_MASK", 1, 0xFF);
    const Entry& serialMask = need(settings, file, "SERIAL_MASK", 1, 0xFF);
    const Entry& bootMask = need(settings, file, "BOOTLOADER_VERSION_MASK", 1, 0xFF);
    requireDistinct(file, "the three identification masks (SOFTWARE_VERSION_MASK, SERIAL_MASK, BOOTLOADER_VERSION_MASK)",
                    {softwareMask.values[0], serialMask.values[0], bootMask.values[0]});
    const Entry& order = need(settings, file, "CHALLENGE_ORDER", 16, 15);
    requireDistinct(file, "CHALLENGE_ORDER (a permutation of 0 to 15)", order.values);
    const Entry& keyPositions = need(settings, file, "KEY_POSITIONS", 2, 15);
    requireDistinct(file, "KEY_POSITIONS", keyPositions.values);
    const Entry& responsePositions = need(settings, file, "RESPONSE_POSITIONS", 10, 15);
    requireDistinct(file, "RESPONSE_POSITIONS", responsePositions.values);
    const Entry& responseMask = need(settings, file, "RESPONSE_MASK", 1, 0xFF);
    const Entry& mix1 = need(settings, file, "PRECHECK_MIX_1", 1, 0xFFFFFFFF);
    const Entry& mix2 = need(settings, file, "PRECHECK_MIX_2", 1, 0xFFFFFFFF);
    const Entry& shift = need(settings, file, "PRECHECK_SHIFT", 1, 7);
    const Entry& addend = need(settings, file, "PRECHECK_ADDEND", 1, 0xFF);
    const Entry& blockXor = need(settings, file, "BLOCK_XOR_POSITION", 1, 15);
    const Entry& keyXor = need(settings, file, "KEY_XOR_POSITION", 1, 15);
    const Entry& nibbles = need(settings, file, "NIBBLE_SUBSTITUTION", 16, 15);
    requireDistinct(file, "NIBBLE_SUBSTITUTION (a permutation of 0 to 15)", nibbles.values);
    const Entry& code = need(settings, file, "ENGINEERING_ACCESS_CODE", 1, 99);
    const std::string& codeText = code.texts[0];
    if (codeText.size() != 2 || codeText[0] < '1' || codeText[0] > '9' || codeText[1] < '0' || codeText[1] > '9')
        refuse(file, "ENGINEERING_ACCESS_CODE must be two decimal digits (10 to 99)");

    std::ostringstream h;
    h << "// Generated from the device key file by buildgen; do not edit.\n"
         "#pragma once\n#include <cstdint>\n\n"
      << "inline constexpr uint8_t SOFTWARE_VERSION_MASK = " << byteList(softwareMask.values) << ";\n"
      << "inline constexpr uint8_t SERIAL_MASK = " << byteList(serialMask.values) << ";\n"
      << "inline constexpr uint8_t BOOTLOADER_VERSION_MASK = " << byteList(bootMask.values) << ";\n"
      << "inline constexpr uint8_t CHALLENGE_ORDER[16] = {" << byteList(order.values) << "};\n"
      << "inline constexpr uint8_t KEY_POSITIONS[2] = {" << byteList(keyPositions.values) << "};\n"
      << "inline constexpr uint8_t RESPONSE_POSITIONS[10] = {" << byteList(responsePositions.values) << "};\n"
      << "inline constexpr uint8_t RESPONSE_MASK = " << byteList(responseMask.values) << ";\n"
      << "inline constexpr uint32_t PRECHECK_MIX_1 = " << mix1.values[0] << "u;\n"
      << "inline constexpr uint32_t PRECHECK_MIX_2 = " << mix2.values[0] << "u;\n"
      << "inline constexpr uint32_t PRECHECK_SHIFT = " << shift.values[0] << "u;\n"
      << "inline constexpr uint32_t PRECHECK_ADDEND = " << addend.values[0] << "u;\n"
      << "inline constexpr uint8_t BLOCK_XOR_POSITION = " << blockXor.values[0] << ";\n"
      << "inline constexpr uint8_t KEY_XOR_POSITION = " << keyXor.values[0] << ";\n"
      << "inline constexpr uint8_t NIBBLE_SUBSTITUTION[16] = {" << byteList(nibbles.values) << "};\n"
      << "inline constexpr int ENGINEERING_ACCESS_CODE = " << code.values[0] << ";\n";
    writeIfChanged(outHeader, h.str());
    return 0;
}

// Sample package: the lengths, versions and addresses of the reference package,
// with deterministic pseudo-random image bytes (the same on every build).
const uint32_t SAMPLE_CONFIG_LENGTH = 27;
const uint32_t SAMPLE_RESOURCE_LENGTH = 1485056;
const uint32_t SAMPLE_APP_LENGTH = 415744;
const uint32_t SAMPLE_BOOTLOADER_LENGTH = 37888;
const uint32_t LANGUAGE_CODE_INDEX = 9;

std::string pseudoRandomBytes(uint32_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    uint32_t x = seed;
    for (uint32_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

int generateSamplePackage(const std::string& dir, uint32_t languageCode) {
    std::string config = pseudoRandomBytes(SAMPLE_CONFIG_LENGTH, 0x1D872B41u);
    config[LANGUAGE_CODE_INDEX] = char(languageCode);
    writeIfChanged(dir + "/spi-config.bin", config);
    writeIfChanged(dir + "/spi-resource.bin", pseudoRandomBytes(SAMPLE_RESOURCE_LENGTH, 0x2545F491u));
    writeIfChanged(dir + "/app.bin", pseudoRandomBytes(SAMPLE_APP_LENGTH, 0x9E3779B9u));
    writeIfChanged(dir + "/bootloader.bin", pseudoRandomBytes(SAMPLE_BOOTLOADER_LENGTH, 0x85EBCA6Bu));
    writeIfChanged(dir + "/package.txt",
                   "# Sample ZR48 firmware package generated by the build (not real firmware).\n"
                   "APP_VERSION = 0x0302\n"
                   "BOOTLOADER_VERSION = 0x0104\n"
                   "SPI_ADDRESSES = 0x00000000 0x00001000 0x00002000 0x00012000\n");
    return 0;
}

uint32_t fileLength(const std::string& path, bool multipleOf256, uint32_t minimum) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) refuse(path, "file is missing or unreadable");
    std::streamoff size = in.tellg();
    if (size > 0x7FFFFFFF) refuse(path, "larger than 2 GiB");
    // The device erases before it writes: an empty image would leave it with
    // none (and the bootloader transfer sends one block whatever the length).
    if (multipleOf256 && size == 0) refuse(path, "is empty (an image needs at least one 256-byte block)");
    if (multipleOf256 && size % 256 != 0)
        refuse(path, "length " + std::to_string(size) + " is no multiple of 256 (images go out in whole 256-byte blocks)");
    if (size < std::streamoff(minimum))
        refuse(path, "must hold at least " + std::to_string(minimum) + " bytes (byte 9 is the language code)");
    return uint32_t(size);
}

// --- SHA-256 (FIPS 180-4) of the package, so that a record of a run names
// the exact package the program carried.

constexpr uint32_t SHA256_ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr uint32_t SHA256_INITIAL_STATE[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};
constexpr size_t SHA256_BLOCK_BYTES = 64;
// The padding's end: the message length in bits, 64 bits most significant byte first.
constexpr size_t SHA256_LENGTH_BYTES = 8;

uint32_t rotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256Block(uint32_t state[8], const unsigned char* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25)) + ((e & f) ^ (~e & g)) +
                      SHA256_ROUND_CONSTANTS[i] + w[i];
        uint32_t t2 = (rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const uint32_t result[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) state[i] += result[i];
}

std::string sha256Hex(std::string message) {
    const uint64_t bits = uint64_t(message.size()) * 8;
    message += char(0x80);
    while (message.size() % SHA256_BLOCK_BYTES != SHA256_BLOCK_BYTES - SHA256_LENGTH_BYTES) message += '\0';
    for (int shift = 56; shift >= 0; shift -= 8) message += char(bits >> shift);
    uint32_t state[8];
    std::copy(std::begin(SHA256_INITIAL_STATE), std::end(SHA256_INITIAL_STATE), state);
    for (size_t at = 0; at < message.size(); at += SHA256_BLOCK_BYTES)
        sha256Block(state, reinterpret_cast<const unsigned char*>(message.data()) + at);
    char hex[65];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", unsigned(state[i]));
    return hex;
}

std::string asmString(const std::string& path) {
    std::string s = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\"";
}

int generatePackage(const std::string& dir, const std::string& outHeader, const std::string& outAsm,
                    const std::string& objectFormat) {
    std::string settingsFile = dir + "/package.txt";
    auto settings = parseSettings(settingsFile);
    for (const auto& kv : settings)
        if (kv.first != "APP_VERSION" && kv.first != "BOOTLOADER_VERSION" && kv.first != "SPI_ADDRESSES")
            refuse(settingsFile, "unknown name " + kv.first);
    const Entry& appVersion = need(settings, settingsFile, "APP_VERSION", 1, 0xFFFFFFFF);
    const Entry& bootVersion = need(settings, settingsFile, "BOOTLOADER_VERSION", 1, 0xFFFFFFFF);
    const Entry& addresses = need(settings, settingsFile, "SPI_ADDRESSES", 4, 0xFFFFFFFF);

    struct Blob { const char* symbol; const char* file; bool blocks; uint32_t minimum; uint32_t length; };
    Blob blobs[] = {
        {"zr48_package_spi_config", "spi-config.bin", false, LANGUAGE_CODE_INDEX + 1, 0},
        {"zr48_package_spi_resource", "spi-resource.bin", true, 0, 0},
        {"zr48_package_app", "app.bin", true, 0, 0},
        {"zr48_package_bootloader", "bootloader.bin", true, 0, 0},
    };
    for (Blob& b : blobs) b.length = fileLength(dir + "/" + b.file, b.blocks, b.minimum);
    // The package as handed over: package.txt, then the images in this order.
    std::string packageBytes, fileBytes;
    readFile(settingsFile, packageBytes);
    for (const Blob& b : blobs) {
        if (!readFile(dir + "/" + b.file, fileBytes)) refuse(dir + "/" + b.file, "file is missing or unreadable");
        packageBytes += fileBytes;
    }

    std::ostringstream h;
    h << "// Generated from the firmware package by buildgen; do not edit.\n"
         "#pragma once\n#include <cstdint>\n\n"
      << "inline constexpr uint32_t PACKAGE_APP_VERSION = " << appVersion.values[0] << "u;\n"
      << "inline constexpr uint32_t PACKAGE_BOOTLOADER_VERSION = " << bootVersion.values[0] << "u;\n"
      << "inline constexpr uint32_t PACKAGE_SPI_ADDRESSES[4] = {" << addresses.values[0] << "u, "
      << addresses.values[1] << "u, " << addresses.values[2] << "u, " << addresses.values[3] << "u};\n"
      << "inline constexpr int32_t PACKAGE_SPI_CONFIG_LENGTH = " << blobs[0].length << ";\n"
      << "inline constexpr int32_t PACKAGE_SPI_RESOURCE_LENGTH = " << blobs[1].length << ";\n"
      << "inline constexpr int32_t PACKAGE_APP_LENGTH = " << blobs[2].length << ";\n"
      << "inline constexpr int32_t PACKAGE_BOOTLOADER_LENGTH = " << blobs[3].length << ";\n"
      << "inline constexpr const char* PACKAGE_SHA256 = \"" << sha256Hex(packageBytes) << "\";\n";
    writeIfChanged(outHeader, h.str());

    std::ostringstream a;
    a << "# Generated by buildgen: the firmware package images, embedded as they are.\n";
    a << (objectFormat == "coff" ? "\t.section .rdata,\"dr\"\n" : "\t.section .rodata\n");
    for (const Blob& b : blobs) {
        a << "\t.balign 16\n\t.globl " << b.symbol << "\n" << b.symbol << ":\n";
        if (b.length) a << "\t.incbin " << asmString(dir + "/" + b.file) << "\n";
        else a << "\t.byte 0\n";
    }
    if (objectFormat != "coff") a << "\t.section .note.GNU-stack,\"\",@progbits\n";
    writeIfChanged(outAsm, a.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "keys") return generateKeys(args[1], args[2]);
    if ((args.size() == 2 || args.size() == 3) && args[0] == "sample-package") {
        uint64_t code = 1;
        if (args.size() == 3 && (!parseNumber(args[2], code) || code > 0xFF))
            refuse(args[2], "language code must be 0 to 255");
        return generateSamplePackage(args[1], uint32_t(code));
    }
    if (args.size() == 5 && args[0] == "package") return generatePackage(args[1], args[2], args[3], args[4]);
    std::fprintf(stderr,
                 "usage: buildgen keys KEYFILE OUT_HEADER\n"
                 "       buildgen sample-package OUT_DIR [LANGUAGE_CODE]\n"
                 "       buildgen package PACKAGE_DIR OUT_HEADER OUT_ASM elf|coff\n");
    return 2;
}

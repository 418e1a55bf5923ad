#include "app/engineering_switch.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "device_keys.h"
#include "platform/platform.h"

namespace {

// An INI file is a few lines; anything larger is not ours and is not read whole.
constexpr std::streamsize MAX_INI_BYTES = 64 * 1024;

std::string trim(const std::string& s) {
    size_t begin = 0, end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(begin, end - begin);
}

// A value written in quotes reads as what is between them, as the Windows
// profile functions read it: one matching pair, double or single.
std::string unquote(const std::string& s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

bool equalNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than both bases, so the caller's test against the base refuses the character. A
    // letter such as 'a' gives 10, which is refused in decimal and taken in hexadecimal.
    return 99;
}

// A whole number as the INI reader of the original platform takes it:
// optional sign, then decimal digits, or hexadecimal after "0x" or "$".
// Anything else, or a value outside 32-bit signed range, is no number.
bool parseIniInteger(const std::string& text, int32_t& value) {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    int base = 10;
    if (text.compare(pos, 2, "0x") == 0 || text.compare(pos, 2, "0X") == 0) {
        base = 16;
        pos += 2;
    } else if (pos < text.size() && text[pos] == '$') {
        base = 16;
        pos += 1;
    }
    // An empty text, a bare sign or a bare prefix such as "0x" has no digits and is refused here.
    if (pos == text.size()) return false;
    int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        int d = digitValue(text[pos]);
        if (d >= base) return false;
        magnitude = magnitude * base + d;
        // Stopping here keeps the 64-bit product from overflowing on a long row of digits.
        // 2147483648 itself must pass, since with a minus sign it is INT32_MIN; without one the
        // range test below refuses it.
        if (magnitude > int64_t(INT32_MAX) + 1) return false;
    }
    int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT32_MAX || signedValue < INT32_MIN) return false;
    value = int32_t(signedValue);
    return true;
}

bool readSmallFile(const std::string& path, std::string& text) {
    std::ifstream in(platformPath(path), std::ios::binary);
    if (!in) return false;
    text.resize(MAX_INI_BYTES);
    in.read(&text[0], MAX_INI_BYTES);
    text.resize(size_t(in.gcount()));
    return true;
}

}  // namespace

std::string engineeringIniPath(const std::string& executablePath) {
    size_t slash = executablePath.find_last_of(platformPathSeparator());
    // The separator stays on the directory. A path without one leaves the bare file name, which is
    // then looked up in the working directory.
    std::string directory = slash == std::string::npos ? std::string() : executablePath.substr(0, slash + 1);
    return directory + ENGINEERING_INI_NAME;
}

int32_t iniReadInteger(const std::string& iniText, const std::string& section, const std::string& key,
                       int32_t fallback) {
    bool inSection = false;
    size_t start = 0;
    while (start < iniText.size()) {
        size_t end = iniText.find('\n', start);
        if (end == std::string::npos) end = iniText.size();
        std::string line = trim(iniText.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // Every header line sets the state anew, so a section that appears twice is searched
            // in both places. A header without ']' matches no section.
            inSection = close != std::string::npos && equalNoCase(trim(line.substr(1, close - 1)), section);
            continue;
        }
        size_t eq = line.find('=');
        if (!inSection || eq == std::string::npos || !equalNoCase(trim(line.substr(0, eq)), key)) continue;
        int32_t value;
        // The first matching key decides: if its value is no number the fallback is returned, and
        // later lines with the same key are not tried.
        return parseIniInteger(unquote(trim(line.substr(eq + 1))), value) ? value : fallback;
    }
    return fallback;
}

bool engineeringSwitchFromIni(const std::string& iniText) {
    char valueText[16], codeText[16];
    // Both sides are compared as decimal text, so "0x10" and "16" in the file count as the same
    // value.
    std::snprintf(valueText, sizeof valueText, "%i", int(iniReadInteger(iniText, ENGINEERING_SECTION, ENGINEERING_KEY, 0)));
    std::snprintf(codeText, sizeof codeText, "%i", ENGINEERING_ACCESS_CODE);
    return std::string(valueText) == codeText;
}

bool readEngineeringSwitch() {
    std::string text;
    if (!readSmallFile(engineeringIniPath(platformExecutablePath()), text)) return false;
    return engineeringSwitchFromIni(text);
}

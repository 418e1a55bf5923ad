// The engineering-mode switch: INI beside the executable, section Brixomet, key Factory2.
#include <gtest/gtest.h>

#include <string>

#include "app/engineering_switch.h"
#include "device_keys.h"

namespace {

// Checks how INI text turns the engineering mode on and where that INI is looked for. The parser
// gets its text as a string, so no file is touched, and the accepted values are built from the
// configured access code, so the tests hold with any key file.
std::string code() { return std::to_string(ENGINEERING_ACCESS_CODE); }

TEST(EngineeringSwitchTest, IniContentsDecideTheMode) {
    // The value is compared as a number, so zeros in front, a plus sign and hexadecimal all match,
    // while trailing text or an overflowing number turns the mode off. Quotes come off once: a
    // doubly quoted code still has a pair around it and is no number.
    struct Case {
        std::string ini;
        bool on;
    } cases[] = {
        {"[Brixomet]\nFactory2=" + code() + "\n", true},
        {"[brixomet]\r\nfactory2 = " + code() + "\r\n", true},         // names without regard to case
        {"[Brixomet]\nFactory2=000" + code() + "\n", true},            // leading zeros
        {"[Brixomet]\nFactory2=+" + code() + "\n", true},
        {"[Brixomet]\nFactory2=0x" + [] { char b[8]; std::snprintf(b, sizeof b, "%X", ENGINEERING_ACCESS_CODE); return std::string(b); }() + "\n", true},
        {"", false},
        {"[Other]\nFactory2=" + code() + "\n", false},                  // other section
        {"[Brixomet]\nFactory1=" + code() + "\n", false},               // other key
        {"[Brixomet]\nFactory2=" + std::to_string(ENGINEERING_ACCESS_CODE + 1) + "\n", false},
        {"[Brixomet]\nFactory2=abc\n", false},                           // text
        {"[Brixomet]\nFactory2=\n", false},                              // empty
        {"[Brixomet]\nFactory2=" + code() + "x\n", false},
        {"[Brixomet]\nFactory2=99999999999999999999\n", false},          // out of range
        {"[Brixomet]\n;Factory2=" + code() + "\n", false},               // comment
        {"[Other]\nFactory2=1\n[Brixomet]\nFactory2=" + code() + "\n", true},
        {std::string("\0\xFF\x01[Brixomet", 11) + "\nFactory2=" + code() + "\n", false},
        // One pair of matching quotes around the value, after the blanks.
        {"[Brixomet]\nFactory2=\"" + code() + "\"\n", true},
        {"[Brixomet]\nFactory2='" + code() + "'\n", true},
        {"[Brixomet]\nFactory2 = \"0" + code() + "\"  \r\n", true},
        {"[Brixomet]\nFactory2=\"" + code() + "'\n", false},          // unmatched
        {"[Brixomet]\nFactory2=\"" + code() + "\n", false},           // not closed
        {"[Brixomet]\nFactory2=\"\"" + code() + "\"\"\n", false},     // only one pair comes off
        {"[Brixomet]\nFactory2=\"\"\n", false},
        {"[Brixomet]\nFactory2=\"\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(engineeringSwitchFromIni(c.ini), c.on) << c.ini;
}

TEST(EngineeringSwitchTest, BinaryGarbageIsIgnored) {
    std::string garbage(4096, '\0');
    // Since 131 is odd, the low byte of i * 131 + 7 takes all 256 values in every 256 steps. The
    // 4096 bytes thus hold zeros, brackets and line ends sixteen times over, the same on every
    // run.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char(i * 131 + 7);
    EXPECT_FALSE(engineeringSwitchFromIni(garbage));
}

// The executable's name is replaced and its directory kept; an empty path leaves the bare file
// name, relative to the working directory.
TEST(EngineeringSwitchTest, IniLiesBesideTheExecutable) {
#ifdef _WIN32
    EXPECT_EQ(engineeringIniPath("C:\\Tools\\ZR48\\zr48-update.exe"), "C:\\Tools\\ZR48\\Brixomet_ZR48.ini");
#else
    EXPECT_EQ(engineeringIniPath("/opt/zr48/bin/zr48-update"), "/opt/zr48/bin/Brixomet_ZR48.ini");
#endif
    EXPECT_EQ(engineeringIniPath(""), "Brixomet_ZR48.ini");
}

}  // namespace

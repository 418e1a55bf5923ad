// The build refuses a bad firmware package or key file, through the real generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "package/firmware_package.h"
#include "support/temp_dir.h"

#ifndef _WIN32
namespace {

// The status is what std::system returns, so the tests only tell zero from nonzero.
struct Outcome {
    int status;
    std::string errors;
};

// Runs the generator through the shell and collects its error stream in errors.txt inside `dir`.
// The arguments go in unquoted, so a blank separates two of them.
Outcome runBuildgen(const std::string& arguments, const TempDir& dir) {
    std::string errorsFile = dir.path() + "/errors.txt";
    std::string command = std::string(ZR48_BUILDGEN) + " " + arguments + " 2>" + errorsFile;
    int status = std::system(command.c_str());
    std::ifstream in(errorsFile);
    std::ostringstream s;
    s << in.rdbuf();
    return {status, s.str()};
}

// A file that can't be opened reads as an empty string.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BuildInputsTest, DemoKeysAreAccepted) {
    TempDir dir;
    Outcome o = runBuildgen(std::string("keys ") + ZR48_SOURCE_DIR + "/config/demo-device-keys.txt " + dir.path() + "/k.h", dir);
    EXPECT_EQ(o.status, 0) << o.errors;
}

// Each case takes the accepted demo file and spoils one thing, so the refusal can be put down to
// that rule alone.
TEST(BuildInputsTest, BadKeyFilesAreRefusedWithTheRule) {
    std::string good = readText(std::string(ZR48_SOURCE_DIR) + "/config/demo-device-keys.txt");
    // Matches the name with the blank after it, so a longer name that starts the same way is left
    // alone. An empty replacement leaves a blank line, which is how the missing RESPONSE_MASK is
    // made.
    auto replaceLine = [&](const std::string& name, const std::string& line) {
        std::istringstream in(good);
        std::string out, l;
        while (std::getline(in, l)) out += (l.rfind(name + " ", 0) == 0 ? line : l) + "\n";
        return out;
    };
    struct Case {
        std::string content;
        std::string expected;
    } cases[] = {
        {replaceLine("SERIAL_MASK", "SERIAL_MASK = 0x5A"), "masks"},
        {replaceLine("CHALLENGE_ORDER", "CHALLENGE_ORDER = 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 14"), "CHALLENGE_ORDER"},
        {replaceLine("CHALLENGE_ORDER", "CHALLENGE_ORDER = 0 1 2"), "CHALLENGE_ORDER must have 16"},
        {replaceLine("KEY_POSITIONS", "KEY_POSITIONS = 3 3"), "KEY_POSITIONS"},
        {replaceLine("RESPONSE_POSITIONS", "RESPONSE_POSITIONS = 0 1 2 3 4 5 6 7 8 16"), "RESPONSE_POSITIONS"},
        {replaceLine("NIBBLE_SUBSTITUTION", "NIBBLE_SUBSTITUTION = 0 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14"), "NIBBLE_SUBSTITUTION"},
        {replaceLine("ENGINEERING_ACCESS_CODE", "ENGINEERING_ACCESS_CODE = 7"), "ENGINEERING_ACCESS_CODE"},
        {replaceLine("RESPONSE_MASK", ""), "RESPONSE_MASK is missing"},
        {good + "EXTRA_KEY = 1\n", "unknown name EXTRA_KEY"},
        {replaceLine("PRECHECK_SHIFT", "PRECHECK_SHIFT = two"), "not a number"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.writeFile("keys.txt", c.content);
        Outcome o = runBuildgen("keys " + dir.path() + "/keys.txt " + dir.path() + "/k.h", dir);
        EXPECT_NE(o.status, 0) << c.expected;
        EXPECT_NE(o.errors.find(c.expected), std::string::npos) << o.errors;
        // The message has to name the file at fault as well as the rule.
        EXPECT_NE(o.errors.find("keys.txt"), std::string::npos) << o.errors;
        // One newline means one message: a refused file must not set off a string of follow-up
        // errors.
        EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), '\n'), 1) << o.errors;
    }
}

// Each case starts from a complete sample package and spoils one file. The lengths sit off the
// 256-byte grid: 1000 is 3 * 256 + 232, 257 is one byte too many and 255 one too few.
TEST(BuildInputsTest, BadPackagesAreRefusedWithTheFileAndRule) {
    // A marker of its own, because an empty content is a case too: app.bin gives "file is missing"
    // when removed and "is empty" when it has no bytes.
    const std::string REMOVED = "(removed)";
    struct Case {
        const char* file;
        std::string content;   // REMOVED: no such file
        std::string expected;
    } cases[] = {
        {"app.bin", std::string(1000, 'a'), "app.bin: length 1000 is no multiple of 256"},
        {"bootloader.bin", std::string(257, 'b'), "bootloader.bin: length 257"},
        {"spi-resource.bin", std::string(255, 'c'), "spi-resource.bin: length 255"},
        {"spi-config.bin", std::string(9, 'd'), "spi-config.bin: must hold at least 10 bytes"},
        {"app.bin", REMOVED, "app.bin: file is missing"},
        {"app.bin", "", "app.bin: is empty"},
        {"bootloader.bin", "", "bootloader.bin: is empty"},
        {"spi-resource.bin", "", "spi-resource.bin: is empty"},
        {"spi-config.bin", "", "spi-config.bin: must hold at least 10 bytes"},
        {"package.txt", "APP_VERSION = 0x0302\nSPI_ADDRESSES = 0 1 2 3\n", "BOOTLOADER_VERSION is missing"},
        {"package.txt", "APP_VERSION = 1\nBOOTLOADER_VERSION = 1\nSPI_ADDRESSES = 0 1 2\n", "SPI_ADDRESSES must have 4"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Without a valid package to start from, the refusal below could have another cause, so
        // the case stops here.
        ASSERT_EQ(runBuildgen("sample-package " + dir.path(), dir).status, 0);
        std::string path = dir.path() + "/" + c.file;
        if (c.content == REMOVED) std::remove(path.c_str());
        else dir.writeFile(c.file, c.content);
        Outcome o = runBuildgen("package " + dir.path() + " " + dir.path() + "/p.h " + dir.path() + "/p.s elf", dir);
        EXPECT_NE(o.status, 0) << c.expected;
        EXPECT_NE(o.errors.find(c.expected), std::string::npos) << o.errors;
        EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), '\n'), 1) << o.errors;
    }
}

// Two runs into different directories must agree byte for byte, so neither the path nor anything
// random may enter the files.
TEST(BuildInputsTest, SamplePackageIsDeterministic) {
    TempDir a, b;
    ASSERT_EQ(runBuildgen("sample-package " + a.path(), a).status, 0);
    ASSERT_EQ(runBuildgen("sample-package " + b.path(), b).status, 0);
    for (const char* f : {"spi-config.bin", "spi-resource.bin", "app.bin", "bootloader.bin", "package.txt"})
        EXPECT_EQ(readText(a.path() + "/" + f), readText(b.path() + "/" + f)) << f;
}

// sha256sum of the package's files one after the other, as the build takes them.
std::string sha256sumOfPackage(const std::string& dir) {
    // The order of the files is part of the digest and must stay the same as in the generator. If
    // cd fails, nothing is hashed and the result is empty.
    std::string command = "cd '" + dir + "' && cat package.txt spi-config.bin spi-resource.bin app.bin bootloader.bin | sha256sum";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    char digest[65] = {};
    // sha256sum prints the 64 hex digits first and a file name after them, so reading stops at 64.
    // A command that fails gives fewer, which the size check in the caller catches.
    size_t n = std::fread(digest, 1, 64, pipe);
    pclose(pipe);
    return std::string(digest, n);
}

// The digest in the generated header is the package's SHA-256, also where
// the padding needs a second block (55, 56 and 63 bytes past a whole block).
TEST(BuildInputsTest, PackageDigestIsTheSha256OfItsFiles) {
    // SHA-256 padding adds at least one byte and an 8-byte length. With a tail of 55 that makes 55
    // + 1 + 8 = 64, an exact fit; 56 is the first tail that spills over, 63 the last, and 0 takes
    // a whole block of padding.
    for (size_t tail : {0u, 55u, 56u, 63u}) {
        SCOPED_TRACE("bytes past a whole 64-byte block: " + std::to_string(tail));
        TempDir dir;
        ASSERT_EQ(runBuildgen("sample-package " + dir.path(), dir).status, 0);
        // The images are whole 256-byte blocks: package.txt and the configuration decide the tail.
        const size_t settings = readText(dir.path() + "/package.txt").size();
        // Adding 64 before the subtraction keeps the unsigned value from wrapping. With 100 bytes
        // of settings and tail 55, (55 + 64 - 36) % 64 = 19, so the file gets 83 bytes and both
        // together 183 = 2 * 64 + 55. The leading 64 keeps the file above its minimum of 10 bytes.
        dir.writeFile("spi-config.bin", std::string(64 + (tail + 64 - settings % 64) % 64, 'c'));
        Outcome o = runBuildgen("package " + dir.path() + " " + dir.path() + "/p.h " + dir.path() + "/p.s elf", dir);
        ASSERT_EQ(o.status, 0) << o.errors;
        const std::string digest = sha256sumOfPackage(dir.path());
        ASSERT_EQ(digest.size(), 64u);
        EXPECT_NE(readText(dir.path() + "/p.h").find("PACKAGE_SHA256 = \"" + digest + "\";"), std::string::npos)
            << readText(dir.path() + "/p.h");
    }
    // The digest compiled into this program must match the files it was built from, not just those
    // of a freshly generated header.
    EXPECT_EQ(packageSha256(), sha256sumOfPackage(ZR48_EMBEDDED_PACKAGE));
}

// Only segments 1 and 3 of the SPI image come from files; the layout test below expects 0 and 2 to
// be empty.
TEST(FirmwarePackageTest, EmbeddedBytesAreThePackageFiles) {
    std::string dir = ZR48_EMBEDDED_PACKAGE;
    struct Case {
        const char* file;
        const uint8_t* bytes;
        int32_t length;
    } cases[] = {
        {"spi-config.bin", firmwarePackage.spiImage.segments[1].bytes, firmwarePackage.spiImage.segments[1].length},
        {"spi-resource.bin", firmwarePackage.spiImage.segments[3].bytes, firmwarePackage.spiImage.segments[3].length},
        {"app.bin", firmwarePackage.appImage.bytes, firmwarePackage.appImage.length},
        {"bootloader.bin", firmwarePackage.bootloaderImage.bytes, firmwarePackage.bootloaderImage.length},
    };
    for (const Case& c : cases) {
        std::ifstream in(dir + "/" + c.file, std::ios::binary);
        std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The lengths must agree before the bytes are compared, since the next line reads c.length
        // bytes from the embedded array.
        ASSERT_EQ(int32_t(expected.size()), c.length) << c.file;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.bytes), size_t(c.length)), expected) << c.file;
    }
}

}  // namespace
#endif

// Stands outside the platform condition because it needs neither a shell nor the generator. It
// holds only for a build that embeds the sample package.
TEST(FirmwarePackageTest, SamplePackageHasTheReferenceLayout) {
    const SpiSegment* s = firmwarePackage.spiImage.segments;
    EXPECT_EQ(s[0].length, 0);
    EXPECT_EQ(s[0].address, 0x00000000u);
    EXPECT_EQ(s[1].length, 27);
    EXPECT_EQ(s[1].address, 0x00001000u);
    EXPECT_EQ(s[2].length, 0);
    EXPECT_EQ(s[2].address, 0x00002000u);
    EXPECT_EQ(s[3].length, 1485056);
    // 5801 * 256 = 1485056, so the resource image is whole blocks.
    EXPECT_EQ(s[3].length / 256, 5801);
    EXPECT_EQ(s[3].address, 0x00012000u);
    EXPECT_EQ(firmwarePackage.appImage.length / 256, 1624);
    EXPECT_EQ(firmwarePackage.bootloaderImage.length / 256, 148);
    // The high byte is the major number and the low byte the minor: 0x0302 is 3.2 and 0x0104 is
    // 1.4.
    EXPECT_EQ(firmwarePackage.appImage.version, 0x0302u);
    EXPECT_EQ(firmwarePackage.bootloaderImage.version, 0x0104u);
    EXPECT_EQ(packageLanguageCode(), 1);
}

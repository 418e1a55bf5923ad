// Version comparison, the decision what to update, the report and the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/catalogue.h"
#include "console/keyboard.h"
#include "dialogue/confirmation.h"
#include "link/protocol_codes.h"
#include "package/firmware_package.h"
#include "unit/dialogue_link_fixture.h"

namespace {

// A run of '=' as used in the report's rulers.
std::string rule(int equals) { return std::string(equals, '='); }

// The minor number is read as the digits after the point, so trailing zeros don't count: 4 and 40
// both give .4, and 10 and 100 both give .1.
TEST(VersionValue, MinorReadsAsADecimalFraction) {
    struct Case {
        VersionNumber version;
        float value;
    } cases[] = {
        {{0, 4}, 0.4f},  {{0, 10}, 0.1f}, {{0, 15}, 0.15f}, {{0, 40}, 0.4f}, {{0, 0}, 0.0f},
        {{1, 4}, 1.4f},  {{3, 1}, 3.1f},  {{3, 10}, 3.1f},  {{3, 2}, 3.2f},  {{3, 20}, 3.2f},
        {{0, 100}, 0.1f}, {{7, 0}, 7.0f},
        // The product is formed in extended precision: in single precision these come out one step high.
        {{0, 9}, 0.9f},  {{0, 11}, 0.11f}, {{0, 13}, 0.13f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
        // Compares exactly and not within a tolerance, because the decision tests for equal
        // versions; a value one step off would make the same version look newer or older.
        EXPECT_EQ(versionValue(c.version), c.value);
    }
    EXPECT_EQ(versionValue({3, 10}), versionValue({3, 1}));
    // Not the usual order of version numbers: 3.10 counts as 3.1 and is therefore below 3.2, and
    // 3.9 is above both.
    EXPECT_LT(versionValue({3, 10}), versionValue({3, 2}));
    EXPECT_LT(versionValue({3, 9}), versionValue({3, 10}) + 1.0f);
    EXPECT_GT(versionValue({3, 9}), versionValue({3, 2}));
}

// The tests below have 3.2 and 1.4 written into their expected texts and decisions, so they mean
// something only with these two versions.
bool packageIsTheSample() {
    return firmwarePackage.appImage.version == 0x302 && firmwarePackage.bootloaderImage.version == 0x104;
}

class ConfirmationTest : public DialogueLinkTest {
protected:
    // The device starts with software 3.1, older than the package, and bootloader 1.4, the same as
    // the package. Unless a test changes this, only the software is due for an update.
    void SetUp() override {
        DialogueLinkTest::SetUp();
        if (!packageIsTheSample()) GTEST_SKIP() << "expects the sample package: software 3.2, bootloader 1.4";
        selectCatalogue();
        device({3, 1}, {1, 4});
        deviceInfo.serialNumber = 0x00000A0B;
    }
    void device(VersionNumber software, VersionNumber bootloader) {
        deviceInfo.softwareVersion = software;
        deviceInfo.bootloaderVersion = bootloader;
    }
    void useChinese() {
        language = Language::Chinese;
        selectCatalogue();
    }
    // Built from the selected catalogue, so it has to be called after the language is chosen.
    std::string prompt() const { return std::string("\n") + catalogue.promptText + " \n"; }
};

TEST_F(ConfirmationTest, DecidesWhatToUpdate) {
    struct Case {
        VersionNumber software, bootloader;
        bool updateSoftware, updateBootloader;
    } cases[] = {
        {{3, 1}, {1, 4}, true, false},   {{3, 2}, {1, 4}, true, false},    {{3, 3}, {1, 4}, false, false},
        {{3, 10}, {1, 4}, true, false},  {{3, 20}, {1, 4}, true, false},   {{3, 21}, {1, 4}, false, false},
        {{4, 0}, {1, 3}, false, true},   {{3, 2}, {1, 40}, true, false},   {{3, 1}, {0, 15}, true, true},
        {{0xFFFFFF, 0xFF}, {1, 4}, true, false},                           {{0xFFFFFF, 0xFE}, {1, 5}, false, false},
        {{0xFFFFFF, 0xFF}, {0xFFFFFF, 0xFF}, true, true},                  {{3, 3}, {0xFFFFFF, 0xFF}, false, true},
        {{3, 3}, {0xFFFFFF, 0xFE}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.software.major) + "." + std::to_string(c.software.minor) + " / " +
                     std::to_string(c.bootloader.major) + "." + std::to_string(c.bootloader.minor));
        device(c.software, c.bootloader);
        // There is no reset between the cases, so decideUpdates has to write both flags every
        // time. Software goes from true at 3.2 to false at 3.3, which would show a flag left
        // standing.
        decideUpdates();
        EXPECT_EQ(updatePlan.updateSoftware, c.updateSoftware);
        EXPECT_EQ(updatePlan.updateBootloader, c.updateBootloader);
    }
}

// What --info and the report tell apart: a package that brings something
// newer, and a software that would only be sent again.
TEST_F(ConfirmationTest, StandingTellsANewerPackageFromTheSameVersion) {
    using S = VersionStanding;
    struct Case {
        const char* name;
        VersionNumber software, bootloader;
        VersionStanding softwareStanding, bootloaderStanding;
    } cases[] = {
        {"software older", {3, 1}, {1, 4}, S::PackageNewer, S::Same},
        {"software equal", {3, 2}, {1, 4}, S::Same, S::Same},
        {"3.20 compares as 3.2", {3, 20}, {1, 40}, S::Same, S::Same},
        {"3.10 compares as 3.1", {3, 10}, {1, 3}, S::PackageNewer, S::PackageNewer},
        {"device newer", {3, 3}, {1, 5}, S::DeviceNewer, S::DeviceNewer},
        {"both erased", {0xFFFFFF, 0xFF}, {0xFFFFFF, 0xFF}, S::DeviceBlank, S::DeviceBlank},
        {"bootloader erased", {3, 3}, {0xFFFFFF, 0xFF}, S::DeviceNewer, S::DeviceBlank},
        {"bootloader newer than any package, not erased", {3, 3}, {0xFFFFFF, 0xFE}, S::DeviceNewer, S::DeviceNewer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device(c.software, c.bootloader);
        EXPECT_EQ(softwareStanding(), c.softwareStanding);
        EXPECT_EQ(bootloaderStanding(), c.bootloaderStanding);
    }
}

TEST_F(ConfirmationTest, EnglishReportOfANewerSoftware) {
    fake.keys = {'y'};
    confirmUpdate();
    // The rulers are sized to their titles: 10 + 20 + 30 and 10 + 21 + 29 both make 60, the width
    // of the closing line. A change to a title shifts the right edge unless its ruler is changed
    // too.
    const std::string expected = " \n//" + rule(10) + "Current ZR48 version" + rule(30) + "//\n" +
                                 "ZR48 S/N\t\t: ZR-00000A0B\n"
                                 "BootLoader Ver\t\t: Ver 1.4  \n"
                                 "Softwave Ver\t\t: Ver 3.1  \n"
                                 " \n//" + rule(10) + "The New software List" + rule(29) + "//\n" +
                                 "The new software        : Ver 3.2 \n"
                                 "//" + rule(60) + "//\n" +
                                 "\nPlease press 'Y' to update or press 'N' to cancel update \n"
                                 "\ny\n";
    EXPECT_EQ(console(), expected);
    // The log receives the same text as the console, down to the echoed key.
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(sent(), "\xAA");
    EXPECT_TRUE(updatePlan.updateSoftware);
    EXPECT_FALSE(updatePlan.updateBootloader);
    // More than a second must pass on the virtual clock before the dialogue is over.
    EXPECT_GT(fake.now, 1000u);
}

TEST_F(ConfirmationTest, NewBootloaderLineAndTheSerialDigits) {
    device({3, 1}, {1, 3});
    // The top bit is set, so the number has to be printed as an unsigned value with eight
    // upper-case hex digits.
    deviceInfo.serialNumber = 0xF000C001;
    fake.keys = {'n'};
    confirmUpdate();
    EXPECT_NE(console().find("ZR48 S/N\t\t: ZR-F000C001\n"), std::string::npos);
    // Starts at the end of the heading, so that the bootloader line is proved to come first and
    // the software line directly after it.
    EXPECT_NE(console().find("List" + rule(29) + "//\n"
                             "The new BootLoader Ver\t: Ver 1.4  \n"
                             "The new software        : Ver 3.2 \n"),
              std::string::npos);
    EXPECT_EQ(sent(), "\xEE");
}

// Software 3.3 is newer than the package's 3.2 and isn't sent, yet its line appears as soon as
// there is anything to update.
TEST_F(ConfirmationTest, OnlyTheBootloaderStillShowsTheNewSoftwareLine) {
    device({3, 3}, {1, 3});
    fake.keys = {'E'};
    confirmUpdate();
    EXPECT_NE(console().find("The new BootLoader Ver\t: Ver 1.4  \nThe new software        : Ver 3.2 \n"),
              std::string::npos);
    // The answer to 'E' is a zero byte. It needs the count constructor, since a plain "\0" literal
    // would become an empty string.
    EXPECT_EQ(sent(), std::string(1, '\0'));
    EXPECT_EQ(updatePlan.userChoice, 0x00);
}

// A unit cut after its bootloader's erase reads as the newest bootloader of
// all; it is offered the package's, with the new bootloader line.
TEST_F(ConfirmationTest, ErasedBootloaderIsOfferedWithTheNewBootloaderLine) {
    // Major 0xFFFFFF prints as 16777215 and minor 0xFF as 255. As a number that is far above 1.4,
    // so only the check for an erased version gets the bootloader offered.
    device({3, 3}, {0xFFFFFF, 0xFF});
    fake.keys = {'y'};
    confirmUpdate();
    EXPECT_NE(console().find("BootLoader Ver\t\t: Ver 16777215.255  \n"), std::string::npos) << console();
    EXPECT_NE(console().find("List" + rule(29) + "//\n"
                             "The new BootLoader Ver\t: Ver 1.4  \n"
                             "The new software        : Ver 3.2 \n"),
              std::string::npos)
        << console();
    EXPECT_EQ(sent(), "\xAA");
    EXPECT_TRUE(updatePlan.updateBootloader);
    EXPECT_FALSE(updatePlan.updateSoftware);
}

// The same layout with its own ruler lengths: 28 after the first title and 50 at the close,
// against 30 and 60 in English. The texts are taken from the catalogue, so only their arrangement
// is tested here.
TEST_F(ConfirmationTest, ChineseRulers) {
    useChinese();
    fake.keys = {'Y'};
    confirmUpdate();
    const std::string expected = std::string(" \n//") + rule(10) + catalogue.currentVersionTitle + rule(28) + "//\n" +
                                 catalogue.serialLabel + ": ZR-00000A0B\n" + catalogue.bootloaderLabel +
                                 ": Ver 1.4  \n" + catalogue.softwareLabel + ": Ver 3.1  \n" + " \n//" + rule(10) +
                                 catalogue.newVersionsTitle + rule(29) + "//\n" + catalogue.newSoftwareLabel +
                                 ": Ver 3.2 \n" + "//" + rule(50) + "//\n" + prompt() + "\nY\n";
    EXPECT_EQ(console(), expected);
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(sent(), "\xAA");
}

// With nothing to send, the device is told NAK without asking. The queued 'y' stays in the queue,
// which shows that no key was read.
TEST_F(ConfirmationTest, UpToDateDeviceGetsNakAndNoPrompt) {
    struct Case {
        Language language;
        int rulerEquals;
    } cases[] = {{Language::English, 54}, {Language::Chinese, 55}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.language));
        console().clear();
        fake.fromHost.clear();
        // Restarts the clock, so that the wait of more than a second is checked for each language
        // and not carried over from the first.
        fake.now = 0;
        language = c.language;
        selectCatalogue();
        device({3, 3}, {1, 4});
        fake.keys = {'y'};
        confirmUpdate();
        const std::string tail = std::string(catalogue.softwareLabel) + ": Ver 3.3  \n" + " //" +
                                 rule(c.rulerEquals) + "//\n" + catalogue.upToDateText + "  \n";
        // Guards the next line, where a console shorter than the tail would make the unsigned
        // subtraction wrap.
        ASSERT_GE(console().size(), tail.size());
        EXPECT_EQ(console().substr(console().size() - tail.size()), tail);
        EXPECT_EQ(console().find(catalogue.promptText), std::string::npos);
        EXPECT_EQ(sent(), "\xEE");
        EXPECT_EQ(fake.keys.size(), 1u);
        EXPECT_GT(fake.now, 1000u);
    }
    EXPECT_NE(log().find("ZR48 have the latest software!!  \n"), std::string::npos);
}

// Both cases of y and n are accepted, but only the capital E: 'e' is echoed and asked again. The
// first valid key ends the loop and leaves the rest unread. When the keys run out the answer is
// NAK, so a closed input never starts an update; {'q'} gets two prompts, the second ended by the
// end of input.
TEST_F(ConfirmationTest, PromptLoop) {
    struct Case {
        std::vector<int> keys;
        uint8_t answer;
        int prompts;
        std::string echoes;
        size_t keysLeft;
    } cases[] = {
        {{'y'}, ACK, 1, "y", 0},
        {{'N'}, NAK, 1, "N", 0},
        {{'n', 'y'}, NAK, 1, "n", 1},
        {{'x', 'x', 'y'}, ACK, 3, "xxy", 0},
        {{'e', 'E'}, 0x00, 2, "eE", 0},
        {{' ', '\r', 'Y'}, ACK, 3, " \rY", 0},
        {{}, NAK, 1, "", 0},
        {{'q'}, NAK, 2, "q", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.echoes + "/" + std::to_string(c.keys.size()));
        console().clear();
        fake.fromHost.clear();
        resetConfirmationState();
        fake.keys.assign(c.keys.begin(), c.keys.end());
        confirmUpdate();
        const std::string closing = "//" + rule(60) + "//\n";
        // The closing ruler is the only one without a title between its slashes, so what follows
        // it is just the prompts and echoes.
        size_t at = console().find(closing);
        ASSERT_NE(at, std::string::npos);
        std::string expected;
        for (int i = 0; i < c.prompts; ++i) {
            expected += prompt();
            // A prompt ended by the end of input has no echo after it, so there can be one echo
            // fewer than prompts.
            if (i < int(c.echoes.size())) expected += std::string("\n") + c.echoes[i] + "\n";
        }
        EXPECT_EQ(console().substr(at + closing.size()), expected);
        EXPECT_EQ(sent(), std::string(1, char(c.answer)));
        EXPECT_EQ(updatePlan.userChoice, c.answer);
        EXPECT_EQ(fake.keys.size(), c.keysLeft);
    }
}

TEST_F(ConfirmationTest, EngineeringBannerOnTheConsoleOnly) {
    const std::string banner = " \n" + std::string(65, '*') + "||\n" +
                               " \t\tWarning !!!\t\t\t\t      \t ||\n" + std::string(65, '*') + "||\n" +
                               "Start Engineering Mode.   \t\t \t\t         ||" +
                               "\nIf  you are not engineer, please restart the software.\t         ||\n" +
                               std::string(65, '*') + "||\n";
    const std::string header = " \n//" + rule(10) + "Current ZR48 version";

    // A run in normal mode comes first, to show that the warning depends on the mode and isn't
    // part of the report.
    fake.keys = {'n'};
    confirmUpdate();
    EXPECT_EQ(console().find("Warning"), std::string::npos);

    console().clear();
    resetConfirmationState();
    // Set after the reset, so that the flag holds when confirmUpdate starts.
    updatePlan.engineeringMode = true;
    fake.keys = {'n'};
    confirmUpdate();
    // Compares from the first character, so the banner must come before the report and run
    // straight into its heading.
    EXPECT_EQ(console().substr(0, banner.size() + header.size()), banner + header);
    // The log has not been cleared since the test began, so this covers both runs.
    EXPECT_EQ(log().find("Warning"), std::string::npos);
    EXPECT_EQ(log().find("Engineering"), std::string::npos);
    // The report and the decision leave the mode as it was.
    EXPECT_TRUE(updatePlan.engineeringMode);
}

}  // namespace

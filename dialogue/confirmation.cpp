/*
 * Shows the user the device's versions, decides what the package can update, and sends the device
 * one answer byte. confirmUpdate leads: the decision comes before the list of new versions, which
 * depends on it, and the question is asked only if something is due. The device's data, the
 * package and the catalogue have to be in place beforehand. updatePlan carries the decision and
 * the answer.
 */
#include "dialogue/confirmation.h"

#include "console/catalogue.h"
#include "console/keyboard.h"
#include "console/output.h"
#include "link/protocol_codes.h"
#include "link/transport.h"
#include "package/firmware_package.h"

UpdatePlan updatePlan = {};

namespace {

constexpr uint32_t ANSWER_SETTLE_SECONDS = 1;
// The answer "E" leaves userChoice at this value; the device takes it as no.
constexpr uint8_t NO_CHOICE = 0x00;
// All 24 bits of the major number and all 8 of the minor are set, as erased flash reads.
constexpr uint32_t ERASED_MAJOR = 0xFFFFFF;
constexpr uint32_t ERASED_MINOR = 0xFF;

const char* const ENGINEERING_BANNER[] = {
    " \n*****************************************************************||\n",
    " \t\tWarning !!!\t\t\t\t      \t ||\n",
    "*****************************************************************||\n",
    "Start Engineering Mode.   \t\t \t\t         ||",
    "\nIf  you are not engineer, please restart the software.\t         ||\n",
    "*****************************************************************||\n",
};

// currentHeader is a format and needs its one %s for the title; the two rulers are printed as
// plain text.
struct ReportRulers {
    const char* currentHeader;
    const char* upToDateRuler;
    const char* closingRuler;
};

const ReportRulers ENGLISH_RULERS = {
    " \n//==========%s==============================//\n",
    " //======================================================//\n",
    "//============================================================//\n",
};
const ReportRulers CHINESE_RULERS = {
    " \n//==========%s============================//\n",
    " //=======================================================//\n",
    "//==================================================//\n",
};
const char* const NEW_VERSIONS_HEADER = " \n//==========%s=============================//\n";

// Like selectCatalogue, treats whatever is not English as Chinese, so rulers and texts match as
// long as the catalogue was selected after the last change of language.
const ReportRulers& rulers() { return language == Language::English ? ENGLISH_RULERS : CHINESE_RULERS; }

bool isErased(VersionNumber v) { return v.major == ERASED_MAJOR && v.minor == ERASED_MINOR; }

void printEngineeringBanner() {
    for (const char* line : ENGINEERING_BANNER) consoleOnly(line);
}

void printDeviceVersions() {
    // Printed as eight hex digits: 0x00A1B2C3 shows as ZR-00A1B2C3.
    const uint32_t serial = deviceInfo.serialNumber;
    reportFormatted(rulers().currentHeader, catalogue.currentVersionTitle);
    // One digit per conversion, so leading zeros show.
    reportFormatted("%s: ZR-%X%X%X%X%X%X%X%X\n", catalogue.serialLabel, (serial >> 28) & 0xF, (serial >> 24) & 0xF,
                    (serial >> 20) & 0xF, (serial >> 16) & 0xF, (serial >> 12) & 0xF, (serial >> 8) & 0xF,
                    (serial >> 4) & 0xF, serial & 0xF);
    reportFormatted("%s: Ver %d.%d  \n", catalogue.bootloaderLabel, int(deviceInfo.bootloaderVersion.major),
                    int(deviceInfo.bootloaderVersion.minor));
    reportFormatted("%s: Ver %d.%d  \n", catalogue.softwareLabel, int(deviceInfo.softwareVersion.major),
                    int(deviceInfo.softwareVersion.minor));
}

// Answers no on the user's behalf: the device still gets its answer byte, though no question was
// asked.
void declineAsUpToDate() {
    report(rulers().upToDateRuler);
    updatePlan.userChoice = NAK;
    sendByte(updatePlan.userChoice);
    reportFormatted("%s  \n", catalogue.upToDateText);
    waitSeconds(ANSWER_SETTLE_SECONDS);
}

void printNewVersions(VersionNumber newSoftware, VersionNumber newBootloader) {
    reportFormatted(NEW_VERSIONS_HEADER, catalogue.newVersionsTitle);
    // The bootloader is listed only when it will be updated; the software line is printed in
    // either case.
    if (updatePlan.updateBootloader) {
        reportFormatted("%s: Ver %d.%d  \n", catalogue.newBootloaderLabel, int(newBootloader.major),
                        int(newBootloader.minor));
    }
    reportFormatted("%s: Ver %d.%d \n", catalogue.newSoftwareLabel, int(newSoftware.major), int(newSoftware.minor));
    report(rulers().closingRuler);
}

// Asks until one of Y, y, N, n or E is pressed.
void promptForAnswer() {
    for (;;) {
        reportFormatted("\n%s \n", catalogue.promptText);
        int key = readConsoleKey();
        // Tested before the echo and the switch, since -1 is no character; asking again at the end
        // of input would loop forever.
        if (key == END_OF_INPUT) {
            // No one left to ask: the same as "N", with no key to echo.
            updatePlan.userChoice = NAK;
            return;
        }
        reportFormatted("\n%c\n", key);
        switch (key) {
        case 'Y':
        case 'y':
            updatePlan.userChoice = ACK;
            return;
        case 'N':
        case 'n':
            updatePlan.userChoice = NAK;
            return;
        // Returns without touching userChoice, so what is sent is the value it held before the
        // question. A small e is not accepted and brings the prompt up again.
        case 'E':
            return;
        default:
            break;
        }
    }
}

// Compares the decimal readings, not the number pairs: 2.15 is older than 2.4, and 2.1 equals
// 2.10. Testing floats for equality works here because both sides go through the same steps in
// versionValue.
VersionStanding standing(VersionNumber package, VersionNumber device) {
    const float packageValue = versionValue(package);
    const float deviceValue = versionValue(device);
    if (packageValue > deviceValue) return VersionStanding::PackageNewer;
    return packageValue == deviceValue ? VersionStanding::Same : VersionStanding::DeviceNewer;
}

}  // namespace

float versionValue(VersionNumber version) {
    // The minor number reads as a decimal fraction: 4 -> 0.4, 15 -> 0.15, 10 -> 0.1.
    float fraction = float(version.minor);
    // Divides at least once, so 4 gives 0.4 and stops; 15 gives 1.5, which is still not below 1,
    // and then 0.15. A minor number of 0 stays 0.
    do {
        fraction = float((long double)fraction * 0.1L);
    } while (fraction >= 1.0f);
    return float((long double)float(version.major) + fraction);
}

VersionStanding softwareStanding() {
    // Has to come before the comparison: the erased number would read as a huge version and the
    // device would pass for newer than the package.
    if (isErased(deviceInfo.softwareVersion)) return VersionStanding::DeviceBlank;
    return standing(versionFromWord(firmwarePackage.appImage.version), deviceInfo.softwareVersion);
}

VersionStanding bootloaderStanding() {
    // A unit left without a bootloader (a cut after the erase) reads as the
    // newest of all; it must be offered one, or it can never be mended.
    if (isErased(deviceInfo.bootloaderVersion)) return VersionStanding::DeviceBlank;
    return standing(versionFromWord(firmwarePackage.bootloaderImage.version), deviceInfo.bootloaderVersion);
}

// The two rules differ on equal versions: a bootloader is updated only if the package's is newer
// or the device has none, but software is also offered again when it is the same. With 1.4 on both
// sides for both images, only updateSoftware becomes true. The run is therefore declined as up to
// date only when the device's software is newer and its bootloader is no older than the package's.
void decideUpdates() {
    const VersionStanding bootloader = bootloaderStanding();
    updatePlan.updateBootloader =
        bootloader == VersionStanding::PackageNewer || bootloader == VersionStanding::DeviceBlank;
    updatePlan.updateSoftware = softwareStanding() != VersionStanding::DeviceNewer;
}

void confirmUpdate() {
    if (updatePlan.engineeringMode) printEngineeringBanner();
    const VersionNumber newSoftware = versionFromWord(firmwarePackage.appImage.version);
    const VersionNumber newBootloader = versionFromWord(firmwarePackage.bootloaderImage.version);
    decideUpdates();
    printDeviceVersions();
    if (!updatePlan.updateSoftware && !updatePlan.updateBootloader) {
        declineAsUpToDate();
        return;
    }
    printNewVersions(newSoftware, newBootloader);
    promptForAnswer();
    // Sent for yes, no and E alike; the second after it gives the device time before the next
    // exchange.
    sendByte(updatePlan.userChoice);
    waitSeconds(ANSWER_SETTLE_SECONDS);
}

// Clears the whole plan, engineeringMode included, so that flag has to be set after this call.
void resetConfirmationState() {
    updatePlan = {};
    updatePlan.userChoice = NO_CHOICE;
}

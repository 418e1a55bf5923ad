#include "app/verification.h"

#include "console/output.h"
#include "dialogue/confirmation.h"
#include "link/device_search.h"
#include "link/protocol_codes.h"
#include "link/transport.h"
#include "package/firmware_package.h"
#include "records/program_identity.h"
#include "records/verification_record.h"

namespace {

// What the unit reported before the update, while the identification asked
// again overwrites deviceInfo.
DeviceInfo unitBefore;
bool askingAgain = false;

// As after the answer of the version report.
constexpr uint32_t ANSWER_SETTLE_SECONDS = 1;

bool sameVersion(VersionNumber a, VersionNumber b) { return a.major == b.major && a.minor == b.minor; }

// A part that was sent reads as the package's version; one that was not
// reads as it did before the update. Otherwise the first reading was not the
// unit's (the identification carries no checksum, and a byte changed on the
// line can make a due part look up to date) and the unit is not updated.
bool reportsTheUpdate(const DeviceInfo& before) {
    const VersionNumber software = updatePlan.updateSoftware ? versionFromWord(firmwarePackage.appImage.version)
                                                             : before.softwareVersion;
    const VersionNumber bootloader = updatePlan.updateBootloader
                                         ? versionFromWord(firmwarePackage.bootloaderImage.version)
                                         : before.bootloaderVersion;
    return sameVersion(verification.software, software) && sameVersion(verification.bootloader, bootloader);
}

// The device check and the identification once more. A unit that misses
// one byte is not waited for byte by byte: the rest give up at once.
bool identifyAgain() {
    linkFailed = false;
    skipAfterTimeOut = true;
    checkDevice();
    identifyDevice();
    skipAfterTimeOut = false;
    if (linkFailed) return false;
    verification.software = deviceInfo.softwareVersion;
    verification.bootloader = deviceInfo.bootloaderVersion;
    // Nothing is to be written: the answer N, as the version report gives it.
    sendByte(NAK);
    waitSeconds(ANSWER_SETTLE_SECONDS);
    return true;
}

void reportOutcome() {
    if (!verification.answered) {
        reportFormatted("Verification failed: the unit did not answer again within %u s\n",
                        unsigned(COMEBACK_LIMIT_MS / 1000));
        return;
    }
    reportFormatted("%s: software %s, bootloader %s\n", verification.passed ? "Verified" : "Verification failed",
                    shownVersion(verification.software).c_str(), shownVersion(verification.bootloader).c_str());
}

}  // namespace

bool verifyUpdate() {
    verification = {};
    verification.ran = true;
    unitBefore = deviceInfo;
    askingAgain = true;
    verification.answered = findDeviceAgain(COMEBACK_LIMIT_MS) && identifyAgain();
    restoreVersionsBefore();
    verification.passed = verification.answered && reportsTheUpdate(unitBefore);
    reportOutcome();
    return verification.passed;
}

void restoreVersionsBefore() {
    if (!askingAgain) return;
    deviceInfo = unitBefore;
    askingAgain = false;
}

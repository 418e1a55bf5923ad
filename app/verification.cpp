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

// As after the answer of the version report.
constexpr uint32_t ANSWER_SETTLE_SECONDS = 1;

bool sameVersion(VersionNumber a, VersionNumber b) { return a.major == b.major && a.minor == b.minor; }

bool reportsWhatWasSent() {
    const VersionNumber software = versionFromWord(firmwarePackage.appImage.version);
    const VersionNumber bootloader = versionFromWord(firmwarePackage.bootloaderImage.version);
    if (updatePlan.updateSoftware && !sameVersion(verification.software, software)) return false;
    return !updatePlan.updateBootloader || sameVersion(verification.bootloader, bootloader);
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
    const DeviceInfo before = deviceInfo;
    verification.answered = findDeviceAgain(COMEBACK_LIMIT_MS) && identifyAgain();
    deviceInfo = before;
    verification.passed = verification.answered && reportsWhatWasSent();
    reportOutcome();
    return verification.passed;
}

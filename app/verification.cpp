#include "app/verification.h"

#include <cstdio>

#include "app/verification_elsewhere.h"
#include "console/output.h"
#include "dialogue/confirmation.h"
#include "link/device_search.h"
#include "link/protocol_codes.h"
#include "link/transport.h"
#include "package/firmware_package.h"
#include "records/program_identity.h"
#include "records/run_record.h"
#include "records/verification_record.h"

namespace {

// What the unit reported before the update, while the identification asked
// again overwrites deviceInfo.
DeviceInfo unitBefore;
bool askingAgain = false;

// As after the answer of the version report.
constexpr uint32_t ANSWER_SETTLE_SECONDS = 1;
// Shorter than the pause after a try that found nothing: one open and probe.
constexpr uint32_t ONE_TRY_MS = 100;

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

// Another unit in the cradle (the one updated taken out, another put in)
// answers for itself: its versions say nothing of the unit that was updated.
bool sameUnit(const DeviceInfo& before) { return verification.serial == shownSerial(before.serialNumber); }

// The device check and the identification once more. A unit that misses
// one byte is not waited for byte by byte: the rest give up at once.
bool identifyAgain() {
    linkFailed = false;
    skipAfterTimeOut = true;
    checkDevice();
    identifyDevice();
    skipAfterTimeOut = false;
    if (linkFailed) return false;
    verification.serial = shownSerial(deviceInfo.serialNumber);
    verification.software = deviceInfo.softwareVersion;
    verification.bootloader = deviceInfo.bootloaderVersion;
    verification.port = runRecord.port;
    // Nothing is to be written: the answer N, as the version report gives it.
    sendByte(NAK);
    waitSeconds(ANSWER_SETTLE_SECONDS);
    return true;
}

// "3.2" as the version report shows it.
bool readVersion(const std::string& text, VersionNumber& version) {
    unsigned major = 0, minor = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &rest) != 2) return false;
    version = {major, minor};
    return true;
}

// What a station read of the unit in another slot, as its answer here.
bool takeAnswerElsewhere(const AnswerElsewhere& answer) {
    VersionNumber software{}, bootloader{};
    if (!readVersion(answer.software, software) || !readVersion(answer.bootloader, bootloader)) return false;
    verification.serial = answer.serial;
    verification.software = software;
    verification.bootloader = bootloader;
    verification.port = answer.port;
    return true;
}

// The unit answers on its own port, which is opened afresh and probed until
// the limit; in a station, it may answer in another slot meanwhile.
bool unitAnswersAgain(bool stationFollows) {
    const uint32_t start = tickCount();
    AnswerElsewhere elsewhere;
    for (;;) {
        if (stationFollows && answeredElsewhereArrived(elsewhere) && takeAnswerElsewhere(elsewhere)) return true;
        if (findDeviceAgain(ONE_TRY_MS)) return identifyAgain();
        if (tickCount() - start > COMEBACK_LIMIT_MS) return false;
    }
}

void reportOutcome(const DeviceInfo& before) {
    if (!verification.answered) {
        reportFormatted("Verification failed: the unit did not answer again within %u s\n",
                        unsigned(COMEBACK_LIMIT_MS / 1000));
        return;
    }
    const std::string software = shownVersion(verification.software);
    const std::string bootloader = shownVersion(verification.bootloader);
    if (!sameUnit(before)) {
        reportFormatted("Verification failed: another unit answered: %s, software %s, bootloader %s\n",
                        verification.serial.c_str(), software.c_str(), bootloader.c_str());
        return;
    }
    const std::string where = verification.port == runRecord.port ? "" : " (it answered on " + verification.port + ")";
    reportFormatted("%s: software %s, bootloader %s%s\n", verification.passed ? "Verified" : "Verification failed",
                    software.c_str(), bootloader.c_str(), where.c_str());
}

}  // namespace

bool verifyUpdate(bool stationFollows) {
    verification = {};
    verification.ran = true;
    unitBefore = deviceInfo;
    askingAgain = true;
    verification.answered = unitAnswersAgain(stationFollows);
    restoreVersionsBefore();
    verification.passed = verification.answered && sameUnit(unitBefore) && reportsTheUpdate(unitBefore);
    reportOutcome(unitBefore);
    return verification.passed;
}

void restoreVersionsBefore() {
    if (!askingAgain) return;
    deviceInfo = unitBefore;
    askingAgain = false;
}

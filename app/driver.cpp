#include "app/driver.h"

#include "app/engineering_switch.h"
#include "app/verbose.h"
#include "app/verification.h"
#include "console/catalogue.h"
#include "console/halt.h"
#include "console/keyboard.h"
#include "console/output.h"
#include "dialogue/authentication.h"
#include "dialogue/confirmation.h"
#include "dialogue/device_identification.h"
#include "flash/application_transfer.h"
#include "flash/bootloader_transfer.h"
#include "flash/progress.h"
#include "flash/spi_transfer.h"
#include "link/device_search.h"
#include "link/protocol_codes.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "package/firmware_package.h"
#include "platform/platform.h"
#include "records/exit_codes.h"
#include "records/run_events.h"
#include "records/run_record.h"

namespace {

// The bootloader notice after a successful Phase-3. Chinese texts are Big5.
// "\n\nZR48正在更新中,進度顯示在ZR48螢幕上, \n  請勿關機或拔除USB線!!\n"
const char* const BOOTLOADER_NOTICE_CHINESE_1 =
    "\n\nZR48\xA5\xBF\xA6" "b\xA7\xF3\xB7s\xA4\xA4,\xB6i\xAB\xD7\xC5\xE3\xA5\xDC\xA6" "bZR48\xBF\xC3\xB9\xF5\xA4W, "
    "\n  \xBD\xD0\xA4\xC5\xC3\xF6\xBE\xF7\xA9\xCE\xA9\xDE\xB0\xA3USB\xBDu!!\n";
// "\n\n若ZR48顯示更新完成, \n才可以拔除USB線!!\n"
const char* const BOOTLOADER_NOTICE_CHINESE_2 =
    "\n\n\xADYZR48\xC5\xE3\xA5\xDC\xA7\xF3\xB7s\xA7\xB9\xA6\xA8, \n\xA4~\xA5i\xA5H\xA9\xDE\xB0\xA3USB\xBDu!!\n";
const char* const BOOTLOADER_NOTICE_ENGLISH_1 =
    "\n\nZR48 is updating now.The progress is shown on the ZR48 screen. \n"
    "Do not shut down PC or disconnect the USB cable.\n";
const char* const BOOTLOADER_NOTICE_ENGLISH_2 = "After completion,press any key to close the upgrade software.\n";

// Within the wait for the device's bootloader, how often --verbose tells the time left.
constexpr uint32_t WAIT_REPORT_INTERVAL_MS = 10000;

void startRun(const RunSettings& settings) {
    openLogFile(settings.logPath.empty() ? LOG_FILE_NAME : settings.logPath.c_str());
    language = languageFromCode(packageLanguageCode());
    platformConsoleBegin(language == Language::Chinese);
    timingArmed = true;
    selectCatalogue();
    outputMode = OutputMode::Normal;
    reportFormatted("<<%s V1.7>>\n\n", catalogue.titleText);
}

// The count of bytes not sent when the phase in progress began.
uint32_t bytesNotSentBeforePhase = 0;

void beginPhase(RunStep step) {
    beginStep(step);
    bytesNotSentBeforePhase = bytesNotSent;
}

// A phase one of whose own bytes did not reach the device (its closing byte,
// or the skip byte of a phase that does not run) has not ended well for the
// device, whatever the device answered. The run goes on as it always has;
// only the record and the exit code say so.
bool phaseBytesSent() { return bytesNotSent == bytesNotSentBeforePhase; }

void endPhase() { endStep(phaseBytesSent() ? StepStatus::Ok : StepStatus::Failed); }

void skipPhase(uint8_t skipByte, RunStep step) {
    enterSkippedStep(step);
    bytesNotSentBeforePhase = bytesNotSent;
    sendByte(skipByte);
    endStep(phaseBytesSent() ? StepStatus::Skipped : StepStatus::Failed);
}

void failPhase(const char* format) {
    sendByte(NAK);
    reportFormatted(format, catalogue.updateErrorText);
    haltRun();
}

void runSpiPhase() {
    if (!updatePlan.updateSoftware) {
        skipPhase(SKIP_SPI, RunStep::Phase1);
        return;
    }
    beginPhase(RunStep::Phase1);
    reportDetail("========================SPI Start\n");
    sendByte(SPI_PHASE);
    uint8_t result = transferSpiImage(deviceInfo.protocolVariant);
    progressMeter.baseOffset += float(firmwarePackage.spiImage.segments[SPI_RESOURCE_SEGMENT].length);
    if (result == NAK) failPhase("%s,Updata1 Error\n");
    sendByte(result);
    reportDetail("SPI OK!!\n");
    reportDetail("========================SPI End\n");
    endPhase();
}

void runApplicationPhase() {
    if (!updatePlan.updateSoftware) {
        skipPhase(SKIP_APP, RunStep::Phase2);
        return;
    }
    beginPhase(RunStep::Phase2);
    reportDetail("======================== APP Start\n");
    report("Phase-2\n");
    sendByte(APP_PHASE);
    applicationPrecheck();
    uint8_t result = transferApplication();
    progressMeter.baseOffset += float(firmwarePackage.appImage.length);
    if (result == NAK) {
        sendByte(NAK);
        reportDetail("App Error!\n");
        reportFormatted("%s,Updata2 Error\n", catalogue.updateErrorText);
        haltRun();
    }
    sendByte(PHASE_OK);
    reportDetail("App OK!!\n");
    reportDetail("========================App End\n");
    endPhase();
}

// The same wait, with the time left on standard error every ten seconds.
void waitForBootloaderShowingTimeLeft() {
    const double total = bootloaderFinishMilliseconds(firmwarePackage.bootloaderImage.length);
    const uint32_t start = tickCount();
    for (double mark = 0; mark < total; mark += WAIT_REPORT_INTERVAL_MS) {
        if (mark > 0) waitMilliseconds(mark - double(tickCount() - start));
        verboseLine("the device installs its bootloader: " + std::to_string(int((total - mark) / 1000 + 0.5)) +
                    " s left");
    }
    waitMilliseconds(total - double(tickCount() - start));
}

void runBootloaderPhase(const RunSettings& settings) {
    if (!updatePlan.updateBootloader) {
        skipPhase(SKIP_BOOT, RunStep::Phase3);
        return;
    }
    beginPhase(RunStep::Phase3);
    reportDetail("========================BootLoader Updata Start\n");
    report("Phase-3\n");
    sendByte(BOOT_PHASE);
    uint8_t result = transferBootloader(deviceInfo.protocolVariant);
    if (result == NAK) failPhase("%s,Updata3 Error\n");
    sendByte(PHASE_OK);
    bool english = language == Language::English;
    report(english ? BOOTLOADER_NOTICE_ENGLISH_1 : BOOTLOADER_NOTICE_CHINESE_1);
    report(english ? BOOTLOADER_NOTICE_ENGLISH_2 : BOOTLOADER_NOTICE_CHINESE_2);
    // Only a run with --events writes it: the wait itself is the same.
    emitWaitEvent("bootloader",
                  int(bootloaderFinishMilliseconds(firmwarePackage.bootloaderImage.length) / 1000 + 0.5));
    if (settings.showBootloaderWait) waitForBootloaderShowingTimeLeft();
    else waitForBootloaderFinish();
    reportDetail("========================BootLoader Updata End\n");
    endPhase();
}

// Returns false when the authentication failed.
bool runUpdatePhases(const RunSettings& settings) {
    reportFormatted("\n%s!!\n", catalogue.startUpdateText);
    report("Phase-1\n");
    report("Updated 0%\n");
    progressMeter.baseOffset = 0;
    progressMeter.lastShownPercent = 0;
    beginStep(RunStep::Authentication);
    haltAtTimeOut = settings.haltDialogueAtTimeOut;
    const bool authenticated = authenticate();
    haltAtTimeOut = false;
    if (!authenticated) {
        report("ErrorCode_12\n");
        endStep(StepStatus::Failed);
        return false;
    }
    endStep(StepStatus::Ok);
    computeProgressTotal();
    runSpiPhase();
    runApplicationPhase();
    runBootloaderPhase(settings);
    return true;
}

void endRun() {
    closePort();
    if (!updatePlan.updateBootloader) reportFormatted("%s\n", catalogue.pressAnyKeyText);
    // At the end of a piped input there is no key to wait for: the run ends.
    readConsoleKey();
}

// A step of the dialogue that a silent or vanished device leaves without a halt.
StepStatus dialogueStatus() { return linkFailed ? StepStatus::Failed : StepStatus::Ok; }

bool phasesCompleted() {
    for (RunStep phase : {RunStep::Phase1, RunStep::Phase2, RunStep::Phase3})
        if (runRecord.status[size_t(phase)] == StepStatus::Failed) return false;
    return true;
}

void runVerification(const RunSettings& settings) {
    beginStep(RunStep::Verification);
    endStep(verifyUpdate(settings.stationWorker) ? StepStatus::Ok : StepStatus::Failed);
}

}  // namespace

int runUpdate(const RunSettings& settings) {
    startRun(settings);
    beginStep(RunStep::Search);
    searchDevice();
    endStep(StepStatus::Ok);
    beginStep(RunStep::Identification);
    haltAtTimeOut = settings.haltDialogueAtTimeOut;
    checkDevice();
    identifyDevice();
    haltAtTimeOut = false;
    endStep(dialogueStatus());
    updatePlan.engineeringMode = readEngineeringSwitch();
    beginStep(RunStep::Confirmation);
    confirmUpdate();
    endStep(dialogueStatus());
    progressMeter.step = PROGRESS_STEP;
    bool authenticated = true;
    if (updatePlan.userChoice == ACK) authenticated = runUpdatePhases(settings);
    if (settings.verify && updatePlan.userChoice == ACK && authenticated && phasesCompleted()) runVerification(settings);
    endRun();
    return authenticated ? EXIT_RUN_ENDED : EXIT_AUTHENTICATION_FAILED;
}

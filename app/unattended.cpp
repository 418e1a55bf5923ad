#include "app/unattended.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/options.h"
#include "console/halt.h"
#include "console/keyboard.h"
#include "console/output.h"
#include "dialogue/confirmation.h"
#include "link/device_search.h"
#include "link/protocol_codes.h"
#include "platform/platform.h"
#include "records/exit_codes.h"
#include "records/ledger.h"
#include "records/report_dir.h"
#include "records/run_events.h"
#include "records/run_record.h"
#include "records/run_report.h"

namespace {

// 'Y' or 'N' for the prompt, 0 to ask the console.
int answerKey = 0;
bool noKeyWaits = false;
bool endAtHalt = false;
bool answersNoForInfo = false;
std::string reportPath;

bool stepFailed(RunStep step) { return runRecord.status[size_t(step)] == StepStatus::Failed; }

// An update is recorded as started before its first byte, the answer Y; one
// that cannot be recorded is not made.
int answerForRun() {
    // A byte that timed out in the identification leaves the versions and
    // the protocol variant read from the wrong bytes: --yes does not
    // update a unit it could not identify.
    if (answerKey == 'Y' && stepFailed(RunStep::Identification)) return 'N';
    const int key = answerKey ? answerKey : platformReadKey();
    if (key != 'Y' && key != 'y') return key;
    std::string error;
    if (recordAttemptStarted(error)) return key;
    std::fprintf(stderr, "zr48-update: cannot write to the ledger %s; the answer is N\n", error.c_str());
    return 'N';
}

int keyForRun() {
    if (runRecord.step == RunStep::Confirmation) return answerForRun();
    // The final key, and the key after a failed block write: nobody is there to press it.
    return noKeyWaits ? END_OF_INPUT : platformReadKey();
}

void haltForRun() {
    recordHalt();
    const int exitCode = endAtHalt ? exitCodeOfHalt() : NO_EXIT_CODE;
    recordRunEnd(exitCode);
    if (endAtHalt) std::exit(exitCode);
}

// A run that is killed leaves the report of the last step it finished.
void writeReportOfStep() { writeReportIfAsked(NO_EXIT_CODE); }
const RunRecordReader REPORT_OF_STEP_READER = {nullptr, nullptr, nullptr, nullptr, writeReportOfStep};

// What --info tells a script: whether the plain run would bring anything
// newer, or only send the same software again.
int infoExitCode() {
    if (!updatePlan.updateSoftware && !updatePlan.updateBootloader) return EXIT_RUN_ENDED;
    if (updatePlan.updateBootloader || softwareStanding() != VersionStanding::Same) return EXIT_UPDATE_DUE;
    return EXIT_SAME_SOFTWARE_DUE;
}

}  // namespace

bool recordsAsked(const Options& options) {
    return !options.reportPath.empty() || !options.eventsPath.empty() || !options.recordsPath.empty() ||
           !options.reportDir.empty();
}

void prepareRun(const Options& options) {
    answerKey = options.yes ? 'Y' : options.no || options.info ? 'N' : 0;
    noKeyWaits = options.batch || options.info;
    endAtHalt = options.batch;
    answersNoForInfo = options.info;
    reportPath = options.reportPath;
    if (answerKey || noKeyWaits || ledgerKept()) setKeySource(keyForRun);
    if (endAtHalt || recordsAsked(options)) setHaltHook(haltForRun);
    if (recordsAsked(options)) setConsoleSink(captureConsole);
    if (!reportPath.empty()) subscribeToRunRecord(&REPORT_OF_STEP_READER);
}

int exitCodeOfRun(int runCode) {
    if (runCode != EXIT_RUN_ENDED) return runCode;
    // A phase whose own bytes did not all go out ended the run without a halt.
    if (endAtHalt && (stepFailed(RunStep::Phase1) || stepFailed(RunStep::Phase2) || stepFailed(RunStep::Phase3)))
        return EXIT_UPDATE_FAILED;
    // The device stopped answering before it had the answer: the run ended as
    // after "N", which a script must not take for a device that is up to date.
    bool refused = stepFailed(RunStep::Identification) || stepFailed(RunStep::Confirmation);
    if ((endAtHalt || answersNoForInfo) && refused && updatePlan.userChoice != ACK) return EXIT_DEVICE_REFUSED;
    return answersNoForInfo ? infoExitCode() : EXIT_RUN_ENDED;
}

int exitCodeOfHalt() {
    switch (runRecord.step) {
    case RunStep::Search: return deviceAnswered ? EXIT_DEVICE_REFUSED : EXIT_DEVICE_NOT_FOUND;
    case RunStep::None:
    case RunStep::Identification:
    case RunStep::Confirmation: return EXIT_DEVICE_REFUSED;
    default: return EXIT_UPDATE_FAILED;
    }
}

bool writeReportIfAsked(int exitCode) {
    if (reportPath.empty()) return true;
    std::string error;
    if (writeRunReport(reportPath, exitCode, error)) return true;
    std::fprintf(stderr, "zr48-update: cannot write the report %s: %s\n", reportPath.c_str(), error.c_str());
    return false;
}

void recordRunEnd(int exitCode) {
    writeReportIfAsked(exitCode);
    const std::string attemptReport = attemptReportPath();
    std::string error;
    if (!attemptReport.empty() && !writeRunReport(attemptReport, exitCode, error))
        std::fprintf(stderr, "zr48-update: cannot write the report %s: %s\n", attemptReport.c_str(), error.c_str());
    if (!recordAttemptEnded(exitCode, error))
        std::fprintf(stderr, "zr48-update: cannot write to the ledger %s\n", error.c_str());
    // Last: a reader that has the end finds the report and the ledger written.
    emitEndEvent(exitCode);
}

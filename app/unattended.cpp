#include "app/unattended.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/exit_codes.h"
#include "app/options.h"
#include "app/run_record.h"
#include "app/run_report.h"
#include "console/halt.h"
#include "console/keyboard.h"
#include "console/output.h"
#include "dialogue/confirmation.h"
#include "link/protocol_codes.h"
#include "platform/platform.h"

namespace {

// 'Y' or 'N' for the prompt, 0 to ask the console.
int answerKey = 0;
bool noKeyWaits = false;
bool endAtHalt = false;
bool answersNoForInfo = false;
std::string reportPath;

bool stepFailed(RunStep step) { return runRecord.status[size_t(step)] == StepStatus::Failed; }

int keyForRun() {
    if (runRecord.step == RunStep::Confirmation) {
        // A byte that timed out in the identification leaves the versions and
        // the protocol variant read from the wrong bytes: --yes does not
        // update a unit it could not identify.
        if (answerKey == 'Y' && stepFailed(RunStep::Identification)) return 'N';
        return answerKey ? answerKey : platformReadKey();
    }
    // The final key, and the key after a failed block write: nobody is there to press it.
    return noKeyWaits ? END_OF_INPUT : platformReadKey();
}

void haltForRun() {
    recordHalt();
    const int exitCode = endAtHalt ? exitCodeOfHalt() : NO_EXIT_CODE;
    writeReportIfAsked(exitCode);
    if (endAtHalt) std::exit(exitCode);
}

}  // namespace

void prepareRun(const Options& options) {
    answerKey = options.yes ? 'Y' : options.no || options.info ? 'N' : 0;
    noKeyWaits = options.batch || options.info;
    endAtHalt = options.batch;
    answersNoForInfo = options.info;
    reportPath = options.reportPath;
    if (answerKey || noKeyWaits) setKeySource(keyForRun);
    if (endAtHalt || !reportPath.empty()) setHaltHook(haltForRun);
    if (!reportPath.empty()) setConsoleSink(captureConsole);
}

int exitCodeOfRun(int runCode) {
    if (runCode != EXIT_RUN_ENDED) return runCode;
    // The device stopped answering before it had the answer: the run ended as
    // after "N", which a script must not take for a device that is up to date.
    bool refused = stepFailed(RunStep::Identification) || stepFailed(RunStep::Confirmation);
    if ((endAtHalt || answersNoForInfo) && refused && updatePlan.userChoice != ACK) return EXIT_DEVICE_REFUSED;
    if (answersNoForInfo && (updatePlan.updateSoftware || updatePlan.updateBootloader)) return EXIT_UPDATE_DUE;
    return EXIT_RUN_ENDED;
}

int exitCodeOfHalt() {
    switch (runRecord.step) {
    case RunStep::Search: return EXIT_DEVICE_NOT_FOUND;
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

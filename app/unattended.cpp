#include "app/unattended.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/options.h"
#include "app/verification.h"
#include "console/end_request.h"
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
#include "records/whole_file.h"

namespace {

// 'Y' or 'N' for the prompt, 0 to ask the console.
int answerKey = 0;
bool noKeyWaits = false;
bool endAtHalt = false;
bool answersNoForInfo = false;
std::string reportPath;
// --report to a terminal or a pipe: held open from the start, and given the
// report once, at the end, since a stream cannot be replaced step by step.
std::FILE* reportStream = nullptr;
bool reportToStream = false;
// --station-worker: the answer is a line from the station, read once.
bool stationAnswers = false;
bool stationAnswerRead = false;
int stationKey = END_OF_INPUT;
// The station's "-": a unit it has asked again for its serial number only.
bool leaveNoRecord = false;

bool stepFailed(RunStep step) { return runRecord.status[size_t(step)] == StepStatus::Failed; }

// "Y", "N", "N <reason>" or "-". A station that has gone answers N.
int readStationAnswer() {
    if (stationAnswerRead) return stationKey;
    stationAnswerRead = true;
    std::string line;
    for (int byte; (byte = platformReadKey()) != END_OF_INPUT && byte != '\n';) line += char(byte);
    const std::string reasonHead = "N ";
    if (line == "-") leaveNoRecord = true;
    else if (line.compare(0, reasonHead.size(), reasonHead) == 0) setDeclineReason(line.substr(reasonHead.size()));
    stationKey = line == "Y" ? 'Y' : line.empty() ? END_OF_INPUT : 'N';
    return stationKey;
}

int consoleOrStationKey() { return stationAnswers ? readStationAnswer() : platformReadKey(); }

// An update is recorded as started before its first byte, the answer Y; one
// that cannot be recorded is not made.
int answerForRun() {
    // A byte that timed out in the identification leaves the versions and
    // the protocol variant read from the wrong bytes: --yes does not
    // update a unit it could not identify.
    if (answerKey == 'Y' && stepFailed(RunStep::Identification)) return 'N';
    const int key = answerKey ? answerKey : consoleOrStationKey();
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

// The run's end is in its records (a halt that keeps the process included).
bool endRecorded = false;

// An end request ends the run at its next wait: its attempt is ended in the
// records as interrupted, unless its end is there already.
[[noreturn]] void endInterrupted(int exitCode) {
    if (!endRecorded) {
        // A station's worker ended before it took the station's answer: the
        // station had not made the session an attempt.
        if (stationAnswers && !stationAnswerRead) leaveNoRecord = true;
        runRecord.interrupted = true;
        recordRunEnd(exitCode);
    }
    std::exit(exitCode);
}

// A run that is killed leaves the report of the last step it finished.
void writeReportOfStep() {
    if (!reportToStream) writeReportIfAsked(NO_EXIT_CODE);
}
const RunRecordReader REPORT_OF_STEP_READER = {nullptr, nullptr, nullptr, nullptr, writeReportOfStep};

bool writeReportToStream(int exitCode) {
    if (!reportStream) return true;   // given its report already
    // What the console wrote to the same terminal or pipe comes first.
    std::fflush(stdout);
    const std::string text = runReportJson(exitCode);
    bool written = std::fwrite(text.data(), 1, text.size(), reportStream) == text.size();
    if (std::fclose(reportStream) != 0) written = false;
    reportStream = nullptr;
    if (!written) std::fprintf(stderr, "zr48-update: cannot write the report %s\n", reportPath.c_str());
    return written;
}
// The station answers a unit the moment it is identified (after the event
// stream, which subscribed first, has told it): taken at once, a session that
// only asked a finished unit its serial number leaves no record however it ends.
void takeStationAnswer() { readStationAnswer(); }
const RunRecordReader STATION_ANSWER_READER = {nullptr, takeStationAnswer, nullptr, nullptr, nullptr};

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
    stationAnswers = options.stationWorker;
    stationAnswerRead = false;
    leaveNoRecord = false;
    endRecorded = false;
    if (answerKey || noKeyWaits || ledgerKept()) setKeySource(keyForRun);
    if (endAtHalt || recordsAsked(options)) setHaltHook(haltForRun);
    if (recordsAsked(options)) {
        setConsoleSink(captureConsole);
        setEndHook(endInterrupted);
        platformWatchEndRequests();
    }
    if (!reportPath.empty()) subscribeToRunRecord(&REPORT_OF_STEP_READER);
    if (stationAnswers) subscribeToRunRecord(&STATION_ANSWER_READER);
}

int exitCodeOfRun(int runCode) {
    if (runCode != EXIT_RUN_ENDED) return runCode;
    // The unit, asked again, does not report what was sent (or did not answer).
    if (stepFailed(RunStep::Verification)) return EXIT_UPDATE_FAILED;
    // A phase whose own bytes did not all go out ended the run without a halt.
    if (stepFailed(RunStep::Phase1) || stepFailed(RunStep::Phase2) || stepFailed(RunStep::Phase3))
        return EXIT_UPDATE_FAILED;
    // The device stopped answering before it had the answer: the run ended as
    // after "N", which a script must not take for a device that is up to date.
    // A Y typed all the same does not make the unit's identity whole.
    if (stepFailed(RunStep::Identification) || stepFailed(RunStep::Confirmation)) return EXIT_DEVICE_REFUSED;
    return answersNoForInfo ? infoExitCode() : EXIT_RUN_ENDED;
}

int exitCodeOfHalt() {
    switch (runRecord.step) {
    case RunStep::Search: return deviceAnswered ? EXIT_DEVICE_REFUSED : EXIT_DEVICE_NOT_FOUND;
    case RunStep::None:
    case RunStep::Identification:
    case RunStep::Confirmation:
    // Under --batch the authentication halts only at a time-out: the unit
    // stopped answering before anything was written.
    case RunStep::Authentication: return EXIT_DEVICE_REFUSED;
    default: return EXIT_UPDATE_FAILED;
    }
}

bool beginReport(const std::string& path, std::string& error) {
    if (!isStream(path)) return writeRunReport(path, NO_EXIT_CODE, error);
    reportStream = platformOpenFile(path, "wb");
    reportToStream = reportStream != nullptr;
    if (reportStream) return true;
    error = std::strerror(errno);
    return false;
}

bool writeReportIfAsked(int exitCode) {
    if (reportPath.empty()) return true;
    if (reportToStream) return writeReportToStream(exitCode);
    std::string error;
    if (writeRunReport(reportPath, exitCode, error)) return true;
    std::fprintf(stderr, "zr48-update: cannot write the report %s: %s\n", reportPath.c_str(), error.c_str());
    return false;
}

void recordRunEnd(int exitCode) {
    // A run that ends within its verification records what the unit said before the update.
    restoreVersionsBefore();
    writeReportIfAsked(exitCode);
    if (leaveNoRecord) {
        emitEndEvent(exitCode);
        endRecorded = true;
        return;
    }
    const std::string attemptReport = attemptReportPath();
    std::string error;
    if (!attemptReport.empty() && !writeRunReport(attemptReport, exitCode, error)) {
        std::fprintf(stderr, "zr48-update: cannot write the report %s: %s\n", attemptReport.c_str(), error.c_str());
        emitUnwrittenEvent("report", attemptReport, error);
    }
    if (!recordAttemptEnded(exitCode, error))
        std::fprintf(stderr, "zr48-update: cannot write to the ledger %s\n", error.c_str());
    // Last: a reader that has the end finds the report and the ledger written.
    emitEndEvent(exitCode);
    endRecorded = true;
}

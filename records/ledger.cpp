#include "records/ledger.h"

#include <cmath>

#include "dialogue/confirmation.h"
#include "dialogue/device_identification.h"
#include "package/firmware_package.h"
#include "platform/platform.h"
#include "records/attempt.h"
#include "records/json_text.h"
#include "records/program_identity.h"
#include "records/run_events.h"
#include "records/run_record.h"
#include "records/run_report.h"
#include "records/run_result.h"
#include "records/verification_record.h"

namespace {

std::string ledgerPath;
std::string operatorText;
std::string declineReason;
std::string fleetAnswer;

using Record = nlohmann::ordered_json;

// A line that cannot be written is told on the event stream too: a station's
// worker has no other way to its station.
bool append(const char* kind, const Record& record, std::string& error) {
    if (platformAppendLocked(ledgerPath, ledgerLine(record))) return true;
    const std::string reason = platformErrorText(platformLastError());
    error = ledgerPath + ": " + reason;
    emitUnwrittenEvent(kind, ledgerPath, reason);
    return false;
}

// What both lines begin with: which attempt, on which unit, where and by whom.
Record attemptHead(const char* kind) {
    Record record = {{"record", kind},
                     {"attempt", attemptId()},
                     {"serial", shownSerial(deviceInfo.serialNumber)},
                     {"port", runRecord.port}};
    if (!runRecord.slot.empty()) record["slot"] = runRecord.slot;
    record["host"] = attemptHost();
    if (!operatorText.empty()) record["operator"] = operatorText;
    record["start"] = utcTimeText(attemptStart());
    return record;
}

Record deviceBefore() {
    return {{"software", shownVersion(deviceInfo.softwareVersion)},
            {"bootloader", shownVersion(deviceInfo.bootloaderVersion)},
            {"variant", int(deviceInfo.protocolVariant)}};
}

Record packageRecord() {
    return {{"software", packageSoftwareVersion()},
            {"bootloader", packageBootloaderVersion()},
            {"language", packageLanguageName()},
            {"sha256", packageSha256()}};
}

Record stepResults() {
    Record steps = Record::object();
    for (int i = 1; i < RUN_STEP_COUNT; ++i)
        if (stepListed(RunStep(i))) steps[stepName(RunStep(i))] = stepStatusName(runRecord.status[i]);
    return steps;
}

// Every error line of the run, in the order of the steps that showed them.
Record errorLines() {
    Record lines = Record::array();
    for (int i = 1; i < RUN_STEP_COUNT; ++i)
        for (const std::string& line : runRecord.errors[i]) lines.push_back(line);
    // Lines kept under None come after those of the steps, so when there are any, the history
    // shows the last of these.
    for (const std::string& line : runRecord.errors[size_t(RunStep::None)]) lines.push_back(line);
    return lines;
}

}  // namespace

bool openLedger(const std::string& path, const std::string& operatorName, std::string& error) {
    // Appending nothing tests that the path can be written without changing the ledger's text. The
    // path is stored only on success, so a failed call leaves the earlier state.
    if (!platformAppendLocked(path, "")) {
        error = platformErrorText(platformLastError());
        return false;
    }
    ledgerPath = path;
    operatorText = operatorName;
    return true;
}

bool ledgerKept() { return !ledgerPath.empty(); }

std::string ledgerLine(const Record& record) {
    return jsonText(record) + "\n";
}

Record startedRecord() {
    Record record = attemptHead("started");
    record["before"] = deviceBefore();
    record["package"] = packageRecord();
    return record;
}

Record endedRecord(int exitCode, WallTime end) {
    Record record = attemptHead("ended");
    record["end"] = utcTimeText(end);
    record["durationSeconds"] = std::round(attemptSeconds() * 1000) / 1000;
    record["result"] = runResult();
    record["exitCode"] = exitCode == NO_EXIT_CODE ? Record(nullptr) : Record(exitCode);
    record["before"] = deviceBefore();
    record["package"] = packageRecord();
    record["due"] = {{"software", updatePlan.updateSoftware}, {"bootloader", updatePlan.updateBootloader}};
    record["answer"] = runAnswer() ? Record(runAnswer()) : Record(nullptr);
    if (!declineReason.empty()) record["reason"] = declineReason;
    if (!fleetAnswer.empty()) record["fleet"] = fleetAnswer;
    record["steps"] = stepResults();
    if (verification.ran) {
        record["verified"] = verification.passed;
        record["after"] = versionsAfter();
    }
    record["errors"] = errorLines();
    record["programVersion"] = programVersion();
    record["build"] = buildCommit();
    return record;
}

bool recordAttemptStarted(std::string& error) {
    if (!ledgerKept()) return true;
    return append("started", startedRecord(), error);
}

bool recordAttemptEnded(int exitCode, std::string& error) {
    if (!ledgerKept() || !attemptOnUnit()) return true;
    return append("ended", endedRecord(exitCode, std::chrono::system_clock::now()), error);
}

void setDeclineReason(const std::string& reason) { declineReason = reason; }

void setFleetAnswer(const std::string& word) { fleetAnswer = word; }

std::string ledgerPackageSha256() { return packageSha256(); }

void resetLedger() {
    ledgerPath.clear();
    operatorText.clear();
    declineReason.clear();
    fleetAnswer.clear();
}

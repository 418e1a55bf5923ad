#include "records/run_events.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "dialogue/device_identification.h"
#include "platform/platform.h"
#include "records/attempt.h"
#include "records/json_text.h"
#include "records/program_identity.h"
#include "records/run_report.h"
#include "records/run_result.h"
#include "records/verification_record.h"

namespace {

FILE* eventStream = nullptr;
bool formatWritten = false;
// Below zero, so that a first 0% is still told.
int lastPercent = -1;
// The reason last told for each port that would not open.
std::map<std::string, std::string> portStates;

void closeStream() {
    // Standard output was not opened here, so it is let go without being closed.
    if (eventStream && eventStream != stdout) std::fclose(eventStream);
    eventStream = nullptr;
}

void emit(const char* event, const nlohmann::ordered_json& fields) {
    if (!eventStream) return;
    const std::string line = eventLine(event, fields, std::chrono::system_clock::now(), !formatWritten) + "\n";
    formatWritten = true;
    // fwrite may only fill the buffer, so a lost reader can first show at the flush; both results
    // count.
    const bool written = std::fwrite(line.data(), 1, line.size(), eventStream) == line.size();
    // The reader has gone: the run goes on without it.
    if (std::fflush(eventStream) != 0 || !written) closeStream();
}

// The stream reads the run record as it changes.
const RunRecordReader EVENT_STREAM_READER = {
    emitStepEvent, emitIdentifiedEvent, emitProgressEvent, emitErrorEvent, nullptr,
};

}  // namespace

bool openEventStream(const std::string& path, std::string& error) {
    closeStream();
    if (path == STANDARD_OUTPUT_PATH) {
        platformConsoleToStandardError();
        eventStream = stdout;
    } else {
        eventStream = platformOpenFile(path, "wb");
        if (!eventStream) {
            error = std::strerror(errno);
            return false;
        }
    }
    platformSurviveLostReader();
    subscribeToRunRecord(&EVENT_STREAM_READER);
    return true;
}

std::string eventLine(const char* event, const nlohmann::ordered_json& fields, WallTime time, bool withFormat) {
    nlohmann::ordered_json line;
    if (withFormat) line["format"] = EVENTS_FORMAT;
    line["event"] = event;
    line["time"] = utcTimeText(time);
    for (const auto& field : fields.items()) line[field.key()] = field.value();
    return jsonText(line);
}

void emitStepEvent(RunStep step, StepStatus status) {
    emit("step", {{"step", stepName(step)}, {"state", stepStatusName(status)}});
}

void emitIdentifiedEvent() {
    nlohmann::ordered_json fields = {{"serial", shownSerial(deviceInfo.serialNumber)},
                                     {"software", shownVersion(deviceInfo.softwareVersion)},
                                     {"bootloader", shownVersion(deviceInfo.bootloaderVersion)},
                                     {"variant", int(deviceInfo.protocolVariant)},
                                     {"port", runRecord.port}};
    if (!runRecord.slot.empty()) fields["slot"] = runRecord.slot;
    fields["attempt"] = attemptId();
    emit("identified", fields);
}

void emitProgressEvent(int percent) {
    // 45, 45, 44, 46 gives lines for 45 and 46 only; the mark is kept across steps.
    if (percent <= lastPercent) return;
    lastPercent = percent;
    emit("progress", {{"percent", percent}});
}

void emitErrorEvent(const std::string& text) { emit("error", {{"text", text}}); }

void emitPortEvent(const std::string& port, const char* state) {
    // A new port starts with an empty text, so its first state is told. Only the last state is
    // compared: busy, busy, denied, busy gives three lines.
    std::string& told = portStates[port];
    if (told == state) return;
    told = state;
    emit("port", {{"port", port}, {"state", state}});
}

void emitUnwrittenEvent(const char* record, const std::string& path, const std::string& reason) {
    emit("unwritten", {{"record", record}, {"path", path}, {"reason", reason}});
}

void emitEndEvent(int exitCode) {
    nlohmann::ordered_json code = nullptr;
    if (exitCode != NO_EXIT_CODE) code = exitCode;
    nlohmann::ordered_json fields = {{"exitCode", code}, {"result", runResult()}};
    if (verification.ran) {
        fields["verified"] = verification.passed;
        fields["after"] = versionsAfter();
    }
    emit("end", fields);
}

void resetEventStream() {
    unsubscribeFromRunRecord(&EVENT_STREAM_READER);
    closeStream();
    formatWritten = false;
    lastPercent = -1;
    portStates.clear();
}

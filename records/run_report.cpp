#include "records/run_report.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dialogue/confirmation.h"
#include "dialogue/device_identification.h"
#include "link/protocol_codes.h"
#include "records/program_identity.h"
#include "records/run_record.h"
#include "records/verification_record.h"
#include "records/whole_file.h"

namespace {

std::time_t startTime = 0;
std::chrono::steady_clock::time_point startTick;

std::string utcText(std::time_t time) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&time));
    return text;
}

std::string hexByte(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// --- a small writer: members and items are JSON texts already.

std::string indent(int depth) { return std::string(size_t(depth) * 2, ' '); }

std::string member(const std::string& name, const std::string& value) { return jsonString(name) + ": " + value; }

std::string object(const std::vector<std::string>& members, int depth) {
    if (members.empty()) return "{}";
    std::string text = "{\n";
    for (size_t i = 0; i < members.size(); ++i)
        text += indent(depth + 1) + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    return text + indent(depth) + "}";
}

std::string array(const std::vector<std::string>& items, int depth) {
    if (items.empty()) return "[]";
    std::string text = "[\n";
    for (size_t i = 0; i < items.size(); ++i)
        text += indent(depth + 1) + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return text + indent(depth) + "]";
}

std::string stringsArray(const std::vector<std::string>& texts, int depth) {
    std::vector<std::string> items;
    for (const std::string& text : texts) items.push_back(jsonString(text));
    return array(items, depth);
}

// The last port probed is the device's only when the search found it there.
bool portFound() { return runRecord.status[size_t(RunStep::Search)] == StepStatus::Ok && !runRecord.port.empty(); }
bool identified() { return runRecord.status[size_t(RunStep::Identification)] != StepStatus::NotRun; }
bool answered() {
    StepStatus confirmation = runRecord.status[size_t(RunStep::Confirmation)];
    return confirmation == StepStatus::Ok || confirmation == StepStatus::Failed;
}

std::string deviceJson(int depth) {
    if (!identified()) return "null";
    return object({member("serialNumber", jsonString(shownSerial(deviceInfo.serialNumber))),
                   member("software", jsonString(shownVersion(deviceInfo.softwareVersion))),
                   member("bootloader", jsonString(shownVersion(deviceInfo.bootloaderVersion))),
                   member("protocolVariant", std::to_string(int(deviceInfo.protocolVariant)))},
                  depth);
}

// What the unit reported when asked again, as the ledger gives it; each
// field null when no unit answered.
std::string afterJson(int depth) {
    std::vector<std::string> members;
    const nlohmann::ordered_json after = versionsAfter();
    for (const auto& field : after.items())
        members.push_back(
            member(field.key(), field.value().is_null() ? "null" : jsonString(field.value().get<std::string>())));
    return object(members, depth);
}

std::string packageJson(int depth) {
    return object({member("software", jsonString(packageSoftwareVersion())),
                   member("bootloader", jsonString(packageBootloaderVersion())),
                   member("language", jsonString(packageLanguageName()))},
                  depth);
}

std::string stepsJson(int depth) {
    std::vector<std::string> steps;
    for (int i = 1; i < RUN_STEP_COUNT; ++i) {
        if (!stepListed(RunStep(i))) continue;
        steps.push_back(object({member("name", jsonString(stepName(RunStep(i)))),
                                member("status", jsonString(stepStatusName(runRecord.status[i]))),
                                member("errors", stringsArray(runRecord.errors[i], depth + 2))},
                               depth + 1));
    }
    return array(steps, depth);
}

// What the package's version was found to be beside the device's.
const char* standingName(VersionStanding standing) {
    switch (standing) {
    case VersionStanding::PackageNewer: return "package newer";
    case VersionStanding::Same: return "same version";
    case VersionStanding::DeviceNewer: return "device newer";
    case VersionStanding::DeviceBlank: return "device blank";
    }
    return "unknown";
}

std::string planJson(int depth) {
    if (!answered()) return "null";
    return object({member("software", updatePlan.updateSoftware ? "true" : "false"),
                   member("softwareReason", jsonString(standingName(softwareStanding()))),
                   member("bootloader", updatePlan.updateBootloader ? "true" : "false"),
                   member("bootloaderReason", jsonString(standingName(bootloaderStanding())))},
                  depth);
}

}  // namespace

const char* runAnswer() {
    if (!answered()) return nullptr;
    if (!updatePlan.updateSoftware && !updatePlan.updateBootloader) return "up to date";
    if (updatePlan.userChoice == ACK) return "yes";
    if (updatePlan.userChoice == NAK) return "no";
    return "cancel";
}

void noteRunStart() {
    startTime = std::time(nullptr);
    startTick = std::chrono::steady_clock::now();
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", unsigned(byte));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string runReportJson(int exitCode) {
    const std::time_t endTime = std::time(nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTick).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", seconds);
    const int depth = 0;
    std::vector<std::string> members = {
        member("program", jsonString("zr48-update")),
        member("programVersion", jsonString(programVersion())),
        member("build", jsonString(buildCommit())),
        member("port", portFound() ? jsonString(runRecord.port) : "null"),
        member("device", deviceJson(depth + 1)),
        member("package", packageJson(depth + 1)),
        member("due", planJson(depth + 1)),
        member("answer", runAnswer() ? jsonString(runAnswer()) : "null"),
        member("answerByte", answered() ? jsonString(hexByte(updatePlan.userChoice)) : "null"),
        member("steps", stepsJson(depth + 1)),
    };
    // Only a run that asked the unit again: the record of every other run keeps its shape.
    if (verification.ran) {
        members.push_back(member("verified", verification.passed ? "true" : "false"));
        members.push_back(member("after", afterJson(depth + 1)));
    }
    members.insert(members.end(), {
        member("otherErrors", stringsArray(runRecord.errors[size_t(RunStep::None)], depth + 1)),
        member("halted", runRecord.halted ? "true" : "false"),
        member("exitCode", exitCode == NO_EXIT_CODE ? "null" : std::to_string(exitCode)),
        member("startTime", jsonString(utcText(startTime))),
        member("endTime", jsonString(utcText(endTime))),
        member("durationSeconds", duration),
    });
    return object(members, depth) + "\n";
}

bool writeRunReport(const std::string& path, int exitCode, std::string& error) {
    return writeFileWhole(path, runReportJson(exitCode), error);
}

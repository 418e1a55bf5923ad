#include "station/attempt_logs.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

std::string logFolder = STATION_LOG_FOLDER;
bool besideReports = false;
// "20261216T133055" of a stamp or of a report's time: they compare as text.
constexpr size_t STAMP_SECONDS = 15;
const std::string REPORT_ENDING = ".json";

// A port's or a serial number's name as a file name's part: "ttyUSB0",
// "pts-3", "COM3", "ZR-12AB34CD"; a port elsewhere by its last name.
std::string namePart(const std::string& who) {
    std::string name = shortPortName(who);
    if (name == who) name = name.substr(name.find_last_of("/\\") + 1);
    std::string part;
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        part += plain ? c : '-';
    }
    return part;
}

std::string logName(const std::string& who, const std::string& stamp) { return namePart(who) + "_" + stamp + ".log"; }

// The report the worker wrote for `serial` in a session begun at `stamp`:
// the latest of the unit's, when it is not older than the session. Its name
// without ".json"; "" when there is none.
std::string reportNameOf(const std::string& serial, const std::string& stamp) {
    const std::string head = namePart(serial) + "_";
    std::string latest;
    std::error_code failure;
    for (const auto& entry : fs::directory_iterator(platformPath(logFolder), failure)) {
        const std::string name = entry.path().filename().string();
        const bool report = name.size() > head.size() + REPORT_ENDING.size() && name.compare(0, head.size(), head) == 0 &&
                            name.compare(name.size() - REPORT_ENDING.size(), REPORT_ENDING.size(), REPORT_ENDING) == 0;
        if (report && name > latest) latest = name;
    }
    if (latest.empty() || latest.compare(head.size(), STAMP_SECONDS, stamp, 0, STAMP_SECONDS) < 0) return "";
    return latest.substr(0, latest.size() - REPORT_ENDING.size());
}

}  // namespace

bool prepareAttemptLogs(const std::string& reportDir, std::string& error) {
    logFolder = reportDir.empty() ? STATION_LOG_FOLDER : reportDir;
    besideReports = !reportDir.empty();
    std::error_code failure;
    fs::create_directories(platformPath(logFolder), failure);
    if (fs::is_directory(platformPath(logFolder))) return true;
    error = "cannot make the folder " + logFolder + (failure ? ": " + failure.message() : "");
    return false;
}

std::string logStamp() {
    std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", std::gmtime(&now));
    return text;
}

std::string sessionLogPath(const std::string& port, const std::string& stamp) {
    return (platformPath(logFolder) / logName(port, stamp)).u8string();
}

void settleSessionLog(const Slot& slot) {
    const fs::path path = platformPath(slot.worker.logPath);
    std::error_code ignored;
    if (!slot.identified || slot.recheck) {
        // A unit asked its serial number again has made no attempt: no log.
        if (!slot.searchOver || slot.recheck) fs::remove(path, ignored);
        return;
    }
    const std::string report = besideReports ? reportNameOf(slot.sessionSerial, slot.worker.logStamp) : "";
    const std::string name = report.empty() ? logName(slot.sessionSerial, slot.worker.logStamp) : report + ".log";
    fs::rename(path, path.parent_path() / name, ignored);
}

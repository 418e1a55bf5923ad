#include "station/attempt_logs.h"

#include <ctime>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::string logFolder = STATION_LOG_FOLDER;

const std::string DEVICE_FOLDER = "/dev/";

// A port's or a serial number's name as a file name's part: "ttyUSB0",
// "pts-3", "COM3", "ZR-12AB34CD"; a port elsewhere by its last name.
std::string namePart(std::string name) {
    if (name.compare(0, DEVICE_FOLDER.size(), DEVICE_FOLDER) == 0) name.erase(0, DEVICE_FOLDER.size());
    else name = name.substr(name.find_last_of("/\\") + 1);
    std::string part;
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        part += plain ? c : '-';
    }
    return part;
}

std::string logName(const std::string& who, const std::string& stamp) { return namePart(who) + "_" + stamp + ".log"; }

}  // namespace

bool prepareAttemptLogs(const std::string& reportDir, std::string& error) {
    logFolder = reportDir.empty() ? STATION_LOG_FOLDER : reportDir;
    std::error_code failure;
    fs::create_directories(logFolder, failure);
    if (fs::is_directory(logFolder)) return true;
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
    return (fs::path(logFolder) / logName(port, stamp)).string();
}

void settleSessionLog(const Slot& slot) {
    const fs::path path = slot.worker.logPath;
    std::error_code ignored;
    if (slot.identified) fs::rename(path, path.parent_path() / logName(slot.sessionSerial, slot.worker.logStamp), ignored);
    else if (!slot.searchOver) fs::remove(path, ignored);
}

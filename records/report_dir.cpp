#include "records/report_dir.h"

#include <filesystem>
#include <system_error>

#include "dialogue/device_identification.h"
#include "platform/platform.h"
#include "records/attempt.h"
#include "records/program_identity.h"
#include "records/run_record.h"
#include "records/run_result.h"

namespace {
std::string reportDir;
}

bool prepareReportDir(const std::string& dir, std::string& error) {
    std::error_code problem;
    std::filesystem::create_directories(platformPath(dir), problem);
    if (!std::filesystem::is_directory(platformPath(dir), problem)) {
        error = problem ? problem.message() : "not a folder";
        return false;
    }
    reportDir = dir;
    return true;
}

std::string attemptReportPath() {
    if (reportDir.empty() || !attemptOnUnit()) return "";
    return reportDir + platformPathSeparator() + shownSerial(deviceInfo.serialNumber) + "_" +
           utcFileTimeText(attemptStart()) + ".json";
}

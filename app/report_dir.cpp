/*
 * Keeps one report folder for the process, stored only once it is known to exist, and builds from
 * it the path of the current attempt's report. Without a folder or a unit that path is empty,
 * which stands for no report.
 */
#include "app/report_dir.h"

#include <filesystem>
#include <system_error>

#include "app/attempt.h"
#include "app/program_identity.h"
#include "app/run_record.h"
#include "app/run_result.h"
#include "dialogue/device_identification.h"
#include "platform/platform.h"

namespace {
std::string reportDir;
}

bool prepareReportDir(const std::string& dir, std::string& error) {
    std::error_code problem;
    std::filesystem::create_directories(dir, problem);
    // This check decides, not the creation: an existing folder passes, and a plain file of that
    // name gives "not a folder".
    if (!std::filesystem::is_directory(dir, problem)) {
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

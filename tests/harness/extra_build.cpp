/*
 * Runs cmake twice under a file lock, first to configure and then to build, and returns the output
 * as part of the message if either step fails.
 */
#include "harness/extra_build.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "harness/process.h"

namespace {

constexpr int CONFIGURE_MS = 120000;
constexpr int BUILD_MS = 900000;

int run(const std::string& program, const std::vector<std::string>& arguments, std::string& output, int timeoutMs) {
    ProcessOptions options;
    options.arguments = arguments;
    return runToEnd(program, options, output, timeoutMs);
}

}  // namespace

std::string buildOnce(const ExtraBuild& build) {
    // The lock file lies beside the build folder, which need not exist yet. O_CLOEXEC keeps
    // programs started here from inheriting the descriptor and holding the lock after close. If
    // the open fails, the build runs without a lock.
    int lock = open((build.buildDir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    std::vector<std::string> configure = {"-S", build.sourceDir, "-B", build.buildDir, "-G", build.generator};
    configure.insert(configure.end(), build.settings.begin(), build.settings.end());
    std::string output;
    int rc = run(build.cmake, configure, output, CONFIGURE_MS);
    if (rc == 0) {
        std::vector<std::string> arguments = {"--build", build.buildDir, "--target"};
        arguments.insert(arguments.end(), build.targets.begin(), build.targets.end());
        rc = run(build.cmake, arguments, output, BUILD_MS);
    }
    if (lock >= 0) close(lock);
    return rc == 0 ? "" : "the build in " + build.buildDir + " failed (" + std::to_string(rc) + "):\n" + output;
}

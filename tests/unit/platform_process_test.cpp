// Child processes through the platform: this test program run again as the
// child, its mode in the environment. Its standard input and output are our
// pipes, its standard error goes nowhere, its exit code comes back, and it
// can be ended, and it holds nothing of ours but its pipes. On POSIX also:
// its own process group, its end when its reader has gone, and a stop
// request that wakes a wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

const char* const CHILD_MODE = "ZR48_PROCESS_TEST_CHILD";
// The handle (a number) that the child of "handle" looks for.
const char* const HANDLE_VARIABLE = "ZR48_PROCESS_TEST_HANDLE";
// Above the descriptors a test program opens, far below any limit.
constexpr int DESCRIPTORS_LOOKED_AT = 1024;
constexpr int CHILD_EXIT_CODE = 7;
constexpr uint32_t PATIENCE_MS = 20000;

void setVariable(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv((std::string(name) + "=" + value).c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void setChildMode(const std::string& mode) { setVariable(CHILD_MODE, mode); }

long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

StartedProcess startChild(const std::string& mode) {
    setChildMode(mode);
    StartedProcess child{};
    EXPECT_TRUE(platformStartProcess(platformExecutablePath(),
                                     {"--gtest_filter=PlatformProcessChild.DISABLED_PlaysItsPart", "--gtest_also_run_disabled_tests"}, child));
    setChildMode("");
    return child;
}

// Everything the child writes until its output ends or `until` appears.
std::string readChild(const StartedProcess& child, const std::string& until = "") {
    std::string output;
    const long long deadline = steadyMs() + PATIENCE_MS;
    while (steadyMs() < deadline) {
        platformWaitForPipes({child.output}, 100);
        char data[256];
        IoResult got = platformReadPipe(child.output, data, sizeof data);
        output.append(data, got.count);
        if (!got.ok || (!until.empty() && output.find(until) != std::string::npos)) break;
    }
    return output;
}

#ifndef _WIN32
// "<fd> <what it leads to>" a line, for each open descriptor above standard
// error (only those a child inherits, with `inheritedOnly`).
std::string descriptorsAboveStandardError(bool inheritedOnly) {
    std::string lines;
    for (int fd = STDERR_FILENO + 1; fd < DESCRIPTORS_LOOKED_AT; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags == -1 || (inheritedOnly && (flags & FD_CLOEXEC))) continue;
        char link[64], target[PATH_MAX] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0) lines += std::to_string(fd) + " " + target + "\n";
    }
    return lines;
}
#endif

int exitCodeOf(const StartedProcess& child) {
    int exitCode = -1;
    const long long deadline = steadyMs() + PATIENCE_MS;
    while (!platformProcessEnded(child.process, exitCode) && steadyMs() < deadline) platformSleepMilliseconds(10);
    return exitCode;
}

// The child's side, run only when a test of this file starts it (and so
// disabled for every other run).
TEST(PlatformProcessChild, DISABLED_PlaysItsPart) {
    const char* mode = std::getenv(CHILD_MODE);
    if (!mode || !*mode) return;
    const std::string part = mode;
    if (part == "answer") {
        std::fputs("not for the parent\n", stderr);
        int key = std::getchar();
        std::printf("answer=%c\n", key);
        std::fflush(stdout);
        std::exit(CHILD_EXIT_CODE);
    }
    if (part == "wait") {
        std::printf("waiting\n");
        std::fflush(stdout);
        std::getchar();
        std::exit(0);
    }
#ifdef _WIN32
    if (part == "handle") {
        // Held: a handle of that number that is an event, and set.
        HANDLE handle = reinterpret_cast<HANDLE>(std::strtoull(std::getenv(HANDLE_VARIABLE), nullptr, 10));
        DWORD flags = 0;
        const bool held = GetHandleInformation(handle, &flags) && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
        std::printf("handle: %s\n", held ? "held" : "not held");
        std::fflush(stdout);
        std::exit(0);
    }
#else
    if (part == "descriptors") {
        std::printf("descriptors:\n%send\n", descriptorsAboveStandardError(false).c_str());
        std::fflush(stdout);
        std::exit(0);
    }
#endif
    if (part == "chatter") {
        for (;;) {
            std::printf("chatter\n");
            std::fflush(stdout);
            platformSleepMilliseconds(10);
        }
    }
}

TEST(PlatformProcess, ChildTakesItsAnswerAndItsExitCodeComesBack) {
    StartedProcess child = startChild("answer");
    ASSERT_TRUE(platformWritePipe(child.input, "Y"));
    std::string output = readChild(child);
    EXPECT_NE(output.find("answer=Y"), std::string::npos) << output;
    EXPECT_EQ(output.find("not for the parent"), std::string::npos) << output;
    EXPECT_EQ(exitCodeOf(child), CHILD_EXIT_CODE);
    platformClosePipe(child.input);
    platformClosePipe(child.output);
}

TEST(PlatformProcess, EndingAChildEndsItAsASignalWould) {
    StartedProcess child = startChild("wait");
    ASSERT_NE(readChild(child, "waiting").find("waiting"), std::string::npos);
    int exitCode = 0;
    EXPECT_FALSE(platformProcessEnded(child.process, exitCode));
    platformEndProcess(child.process);
    EXPECT_EQ(exitCodeOf(child), 143);
    // Its output then ends.
    readChild(child);
    char data[16];
    EXPECT_FALSE(platformReadPipe(child.output, data, sizeof data).ok);
    platformClosePipe(child.input);
    platformClosePipe(child.output);
}

TEST(PlatformProcess, AWaitOnPipesEndsWhenOneHasInputOrAtItsTime) {
    StartedProcess child = startChild("wait");
    const long long start = steadyMs();
    platformWaitForPipes({child.output}, PATIENCE_MS);
    EXPECT_LT(steadyMs() - start, PATIENCE_MS / 2);
    readChild(child, "waiting");
    const long long quietStart = steadyMs();
    platformWaitForPipes({child.output}, 300);
    EXPECT_GE(steadyMs() - quietStart, 250);
    platformWritePipe(child.input, "x");
    EXPECT_EQ(exitCodeOf(child), 0);
    platformClosePipe(child.input);
    platformClosePipe(child.output);
}

#ifdef _WIN32
// Only its own pipes and its null device: not an inheritable handle of ours
// that was made for something else.
TEST(PlatformProcess, ChildInheritsNoOtherHandleOfOurs) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE event = CreateEventA(&inherit, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    setVariable(HANDLE_VARIABLE, std::to_string(reinterpret_cast<uintptr_t>(event)));
    StartedProcess child = startChild("handle");
    const std::string output = readChild(child);
    EXPECT_NE(output.find("handle: not held"), std::string::npos) << output;
    EXPECT_EQ(exitCodeOf(child), 0);
    platformClosePipe(child.input);
    platformClosePipe(child.output);
    CloseHandle(event);
}
#else
// Beyond its standard input, output and error (the null device), it holds
// nothing of ours, not even a descriptor that is not close-on-exec (a
// library's socket, a file another thread has just opened): a worker that
// outlives us must not keep the page's port or a file of ours.
TEST(PlatformProcess, ChildHoldsNoOtherDescriptorOfOurs) {
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    ASSERT_NE(descriptorsAboveStandardError(true), "");
    StartedProcess child = startChild("descriptors");
    const std::string output = readChild(child);
    const size_t list = output.find("descriptors:\n");
    ASSERT_NE(list, std::string::npos) << output;
    EXPECT_EQ(output.substr(list), "descriptors:\nend\n");
    EXPECT_EQ(exitCodeOf(child), 0);
    platformClosePipe(child.input);
    platformClosePipe(child.output);
    close(inheritable);
}

TEST(PlatformProcess, ChildHasAProcessGroupOfItsOwnAndEndsOnceItsReaderIsGone) {
    StartedProcess child = startChild("chatter");
    readChild(child, "chatter");
    // The terminal's Ctrl+C goes to the station's group, not to the child's.
    EXPECT_EQ(getpgid(pid_t(child.process)), pid_t(child.process));
    platformClosePipe(child.output);
    EXPECT_EQ(exitCodeOf(child), 128 + SIGPIPE);
    platformClosePipe(child.input);
}

TEST(PlatformProcess, AStopRequestIsCountedAndWakesAWait) {
    platformWatchStopRequests();
    EXPECT_EQ(platformStopRequests(), 0);
    raise(SIGINT);
    const long long start = steadyMs();
    platformWaitForPipes({}, PATIENCE_MS);
    EXPECT_LT(steadyMs() - start, 1000);
    raise(SIGTERM);
    EXPECT_EQ(platformStopRequests(), 2);
}
#endif

}  // namespace

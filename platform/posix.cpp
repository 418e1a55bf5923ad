// POSIX implementation of the platform interface (Linux).
#include "platform/platform.h"

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

// Serial ports: not built yet.
std::vector<std::string> platformListPorts() { return {}; }
PortHandle platformOpenPort(const std::string&) { return INVALID_PORT; }
bool platformSetTimeouts(PortHandle, TimeoutProfile) { return false; }
bool platformConfigureLine(PortHandle, uint32_t) { return false; }
IoResult platformRead(PortHandle, uint8_t*, uint32_t) { return {false, 0}; }
IoResult platformWrite(PortHandle, const uint8_t*, uint32_t) { return {false, 0}; }
void platformClosePort(PortHandle) {}
void platformWaitForInput(PortHandle, uint32_t) {}
int32_t platformLastError() { return errno; }

uint32_t platformTickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

int64_t platformSecondsClock() {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    return int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
}

void platformSleepMilliseconds(uint32_t milliseconds) {
    timespec pause = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void platformConsoleBegin(bool) {}

void platformConsoleWrite(const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

int platformReadKey() {
    unsigned char key;
    if (!isatty(STDIN_FILENO)) {
        ssize_t n;
        do n = read(STDIN_FILENO, &key, 1);
        while (n < 0 && errno == EINTR);
        return n == 1 ? key : -1;
    }
    termios saved, raw;
    tcgetattr(STDIN_FILENO, &saved);
    raw = saved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    ssize_t n;
    do n = read(STDIN_FILENO, &key, 1);
    while (n < 0 && errno == EINTR);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return n == 1 ? key : -1;
}

std::string platformExecutablePath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, size_t(n));
}

char platformPathSeparator() { return '/'; }

void platformIdleForever() {
    for (;;) pause();
}

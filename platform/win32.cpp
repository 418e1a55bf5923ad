// Win32 implementation of the platform interface.
#include "platform/platform.h"

#include <windows.h>

#include <conio.h>
#include <io.h>

#include <cstdio>
#include <ctime>

// Serial ports: not built yet.
std::vector<std::string> platformListPorts() { return {}; }
PortHandle platformOpenPort(const std::string&) { return INVALID_PORT; }
bool platformSetTimeouts(PortHandle, TimeoutProfile) { return false; }
bool platformConfigureLine(PortHandle, uint32_t) { return false; }
IoResult platformRead(PortHandle, uint8_t*, uint32_t) { return {false, 0}; }
IoResult platformWrite(PortHandle, const uint8_t*, uint32_t) { return {false, 0}; }
void platformClosePort(PortHandle) {}
void platformWaitForInput(PortHandle, uint32_t) {}
int32_t platformLastError() { return int32_t(GetLastError()); }

uint32_t platformTickCount() { return GetTickCount(); }

int64_t platformSecondsClock() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return int64_t(now.wHour) * 3600 + now.wMinute * 60 + now.wSecond;
}

void platformSleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

void platformConsoleBegin(bool) {}

void platformConsoleWrite(const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

int platformReadKey() {
    if (_isatty(_fileno(stdin))) return _getch();
    int c = std::getchar();
    return c == EOF ? -1 : c;
}

std::string platformExecutablePath() {
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
}

char platformPathSeparator() { return '\\'; }

void platformIdleForever() {
    for (;;) Sleep(INFINITE);
}

#include "console/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"

char textBuffer[TEXT_BUFFER_SIZE];
OutputMode outputMode = OutputMode::Normal;
FILE* logFile = nullptr;

namespace {

ConsoleSink consoleSink = nullptr;

void writeConsole(const char* text) {
    size_t length = std::strlen(text);
    if (consoleSink) consoleSink(text, length);
    else platformConsoleWrite(text, length);
}

void writeLog(const char* text) {
    if (!logFile) return;
    std::fputs(text, logFile);
    // Flushed after every text, so the log is already complete if the process is ended while it
    // idles.
    std::fflush(logFile);
}

// Rewrites every '%' that stands right before a line end as "%%", so the
// system's formats can be handed to vsnprintf unchanged.
void formatInto(const char* format, va_list args) {
    // Twice the buffer's size, since a character of the format can grow into two.
    char escaped[TEXT_BUFFER_SIZE * 2];
    size_t out = 0;
    // Leaves room for the two characters one pass may add and for the terminator.
    for (const char* p = format; *p && out + 2 < sizeof escaped; ++p) {
        // An existing pair is copied whole; otherwise the second % of "%%\n" would be doubled
        // again.
        if (p[0] == '%' && p[1] == '%') {
            escaped[out++] = *p++;
            escaped[out++] = *p;
        } else if (p[0] == '%' && p[1] == '\n') {
            escaped[out++] = '%';
            escaped[out++] = '%';
        } else {
            escaped[out++] = *p;
        }
    }
    escaped[out] = '\0';
    // Cuts the result to 514 characters. No argument may point into textBuffer, as source and
    // target would overlap.
    std::vsnprintf(textBuffer, sizeof textBuffer, escaped, args);
}

}  // namespace

void openLogFile(const char* path) {
    logFile = platformOpenFile(path, "w");
    if (logFile) return;
    int reason = errno;
    std::error_code ignored;
    std::string fullPath = (std::filesystem::current_path(ignored) / path).string();
    std::string warning =
        "Warning: cannot create " + fullPath + " (" + std::strerror(reason) + "); this run is not logged.\n";
    writeConsole(warning.c_str());
}

void formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatInto(format, args);
    va_end(args);
}

void report(const char* text) {
    if (outputMode == OutputMode::Normal) writeLog(text);
    writeConsole(text);
}

void reportDetail(const char* text) {
    if (outputMode != OutputMode::Detail) return;
    writeLog(text);
    writeConsole(text);
}

void consoleOnly(const char* text) { writeConsole(text); }

void reportFormatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatInto(format, args);
    va_end(args);
    report(textBuffer);
}

void reportDetailFormatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatInto(format, args);
    va_end(args);
    reportDetail(textBuffer);
}

void setConsoleSink(ConsoleSink sink) { consoleSink = sink; }

void resetOutputState() {
    if (logFile) std::fclose(logFile);
    logFile = nullptr;
    outputMode = OutputMode::Normal;
    textBuffer[0] = '\0';
    consoleSink = nullptr;
}

// The two output channels, the shared formatting buffer and the log.
#pragma once
#include <cstdint>
#include <cstdio>

enum class OutputMode : uint8_t { Detail = 1, Normal = 2 };

inline constexpr size_t TEXT_BUFFER_SIZE = 515;
inline constexpr const char* LOG_FILE_NAME = "Log.txt";

extern char textBuffer[TEXT_BUFFER_SIZE];
extern OutputMode outputMode;
extern FILE* logFile;

// Opens the log, "Log.txt" in the working directory unless another path is
// given, emptied. When it cannot be created, says so once on the console and
// the run goes on without a log.
void openLogFile(const char* path = LOG_FILE_NAME);

// Formats into textBuffer with printf conventions; a '%' directly before a
// line end stands for itself ("Updated %d%\n" gives "Updated 45%").
// (No printf format attribute: the compiler would flag that '%' as spurious.)
void formatText(const char* format, ...);

// Shown; logged (and flushed) in Normal mode.
void report(const char* text);
// Shown and logged only in Detail mode.
void reportDetail(const char* text);
// Straight to the console, never to the log.
void consoleOnly(const char* text);

// formatText, then report / reportDetail.
void reportFormatted(const char* format, ...);
void reportDetailFormatted(const char* format, ...);

// Test seams: redirect the console to a capture function; close the log.
using ConsoleSink = void (*)(const char* text, size_t length);
void setConsoleSink(ConsoleSink sink);
void resetOutputState();

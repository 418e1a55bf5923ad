// The event stream of --events: what the run does as it goes, one JSON object
// a line, each written whole and flushed, for the station and any program that
// follows a run. The first line carries "format". A reader never parses console text.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "records/run_record.h"
#include "records/utc_time.h"

inline constexpr int EVENTS_FORMAT = 1;
// The name that stands for standard output.
inline constexpr const char* STANDARD_OUTPUT_PATH = "-";

// Opens the stream, emptied: a file or pipe, or standard output ("-"), which
// then carries the events alone while the console's texts go to standard
// error. False, with the reason in `error`, when it cannot be opened.
bool openEventStream(const std::string& path, std::string& error);

// Each writes its line when the stream is open, and nothing otherwise.
void emitStepEvent(RunStep step, StepStatus status);
// The device as the version report shows it, once it is identified, with its
// port and the attempt's id (as the ledger gives it).
void emitIdentifiedEvent();
// A percentage the console showed; one no higher than the last is left out.
void emitProgressEvent(int percent);
void emitErrorEvent(const std::string& text);
// The device installs what it took and is to be left alone for `seconds`:
// "bootloader", after an accepted Phase-3.
void emitWaitEvent(const char* what, int seconds);
// A port the search could not open, and why: "busy", "denied", "missing" or
// "failed". Once for each port and reason.
void emitPortEvent(const std::string& port, const char* state);
// A record of the attempt that could not be written: "started" or "ended"
// (the ledger's lines) or "report" (the attempt's report), its file, and the
// system's reason ("No space left on device"). Before the end event.
void emitUnwrittenEvent(const char* record, const std::string& path, const std::string& reason);
// exitCode is NO_EXIT_CODE for a halt that keeps the process: null.
void emitEndEvent(int exitCode);

// One line of the stream without its line end: "format" first when asked,
// then "event", "time" and the fields. ASCII only.
std::string eventLine(const char* event, const nlohmann::ordered_json& fields, WallTime time, bool withFormat);

// Test seam: closes the stream and forgets what was written.
void resetEventStream();

// What a worker tells of its unit: one line of its event stream (JSON Lines,
// format 1), read into a record. The station knows a unit only from these
// and from the worker's exit code.
#pragma once
#include <string>

enum class EventKind { Unknown, Identified, Step, Progress, Error, Port, Unwritten, Wait, End };

struct WorkerEvent {
    EventKind kind = EventKind::Unknown;
    // identified
    std::string serial;
    std::string software;
    std::string bootloader;
    int variant = 0;
    // step: search, identification, confirmation, authentication, Phase-1 to Phase-3;
    // state: run, ok, failed, skipped
    std::string step;
    std::string state;
    // progress
    int percent = 0;
    // error: one error line as shown
    std::string text;
    // port: a port that would not open; state busy, denied, missing or failed
    std::string port;
    std::string portState;
    // unwritten: a record of the attempt that could not be written: record
    // started or ended (the ledger's lines) or report; its path; the system's reason
    std::string record;
    std::string path;
    std::string reason;
    // wait: the unit installs what it took ("bootloader") for `seconds`
    std::string waitFor;
    int seconds = 0;
    // end: result passed, not due, declined, failed or not found; with
    // --verify, the serial number of the unit that answered when asked again
    int exitCode = -1;
    std::string result;
    std::string afterSerial;
    std::string afterSoftware;
    std::string afterBootloader;
};

// A line that is not an event of a known kind, or lacks a field its kind
// needs, reads as Unknown.
WorkerEvent readWorkerEvent(const std::string& line);

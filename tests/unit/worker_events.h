// Workers' events as the station's tests feed them, one builder a kind.
#pragma once
#include <string>

#include "station/worker_events.h"

// Builds the events that the station's tests hand to takeWorkerEvent and answerForUnit. Like the
// other builders here, it sets the kind and the fields that go with it, and leaves the rest of the
// WorkerEvent as constructed. The event is returned by value, so a test can set one more field
// before passing it on, as station_view_test.cpp does with afterSerial.
inline WorkerEvent stepEvent(const std::string& step, const std::string& state = "run") {
    WorkerEvent event;
    event.kind = EventKind::Step;
    event.step = step;
    event.state = state;
    return event;
}

inline WorkerEvent identifiedEvent(const std::string& serial, const std::string& software = "3.1") {
    WorkerEvent event;
    event.kind = EventKind::Identified;
    event.serial = serial;
    event.software = software;
    event.bootloader = "1.3";
    event.variant = 2;
    return event;
}

inline WorkerEvent progressEvent(int percent) {
    WorkerEvent event;
    event.kind = EventKind::Progress;
    event.percent = percent;
    return event;
}

inline WorkerEvent errorEvent(const std::string& text) {
    WorkerEvent event;
    event.kind = EventKind::Error;
    event.text = text;
    return event;
}

inline WorkerEvent busyEvent(const std::string& port) {
    WorkerEvent event;
    event.kind = EventKind::Port;
    event.port = port;
    event.portState = "busy";
    return event;
}

// The reason is fixed, so a test can spell out the whole message it expects on the row and in the
// summary.
inline WorkerEvent unwrittenEvent(const std::string& record, const std::string& path) {
    WorkerEvent event;
    event.kind = EventKind::Unwritten;
    event.record = record;
    event.path = path;
    event.reason = "No space left on device";
    return event;
}

inline WorkerEvent endEvent(const std::string& result, int exitCode) {
    WorkerEvent event;
    event.kind = EventKind::End;
    event.result = result;
    event.exitCode = exitCode;
    return event;
}

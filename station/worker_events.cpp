#include "station/worker_events.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Fields are looked at before they are read: a line of the wrong shape is
// refused, never thrown at.
bool textField(const Json& event, const char* name, std::string& value) {
    auto it = event.find(name);
    if (it == event.end() || !it->is_string()) return false;
    value = it->get<std::string>();
    return true;
}

// Takes JSON integers only: 40 is read, while "40" or 40.0 is refused and leaves `value` as it
// was.
bool numberField(const Json& event, const char* name, int& value) {
    auto it = event.find(name);
    if (it == event.end() || !it->is_number_integer()) return false;
    value = it->get<int>();
    return true;
}

bool readFields(const Json& event, const std::string& kind, WorkerEvent& out) {
    if (kind == "identified") {
        out.kind = EventKind::Identified;
        numberField(event, "variant", out.variant);
        return textField(event, "serial", out.serial) && textField(event, "software", out.software) &&
               textField(event, "bootloader", out.bootloader);
    }
    if (kind == "step") {
        out.kind = EventKind::Step;
        return textField(event, "step", out.step) && textField(event, "state", out.state);
    }
    if (kind == "progress") {
        out.kind = EventKind::Progress;
        return numberField(event, "percent", out.percent);
    }
    if (kind == "error") {
        out.kind = EventKind::Error;
        return textField(event, "text", out.text);
    }
    if (kind == "port") {
        out.kind = EventKind::Port;
        return textField(event, "port", out.port) && textField(event, "state", out.portState);
    }
    if (kind == "unwritten") {
        out.kind = EventKind::Unwritten;
        return textField(event, "record", out.record) && textField(event, "path", out.path) &&
               textField(event, "reason", out.reason);
    }
    if (kind == "wait") {
        out.kind = EventKind::Wait;
        return textField(event, "for", out.waitFor) && numberField(event, "seconds", out.seconds);
    }
    if (kind == "end") {
        out.kind = EventKind::End;
        auto after = event.find("after");
        if (after != event.end() && after->is_object()) {
            textField(*after, "serial", out.afterSerial);
            textField(*after, "software", out.afterSoftware);
            textField(*after, "bootloader", out.afterBootloader);
        }
        return numberField(event, "exitCode", out.exitCode) && textField(event, "result", out.result);
    }
    return false;
}

}  // namespace

WorkerEvent readWorkerEvent(const std::string& line) {
    const Json event = Json::parse(line, nullptr, false);
    WorkerEvent out;
    std::string kind;
    if (event.is_discarded() || !event.is_object() || !textField(event, "event", kind)) return out;
    // readFields sets the kind before it has checked the fields, so a half-filled record is
    // dropped here for a fresh one.
    if (!readFields(event, kind, out)) return WorkerEvent();
    return out;
}

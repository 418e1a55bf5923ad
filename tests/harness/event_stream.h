// The event stream of a run (--events) as a test reads it: every line a
// strict ASCII JSON object, parsed. Linux only.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The lines of `text`, each parsed; a line that a strict reader refuses, or
// text that does not end with a line end, is one that reads {"unreadable": LINE}.
std::vector<nlohmann::json> eventLines(const std::string& text);
// The "event" fields in order, with a step event as "step search run" and
// progress left out.
std::vector<std::string> eventOutline(const std::vector<nlohmann::json>& events);
// The "percent" of every progress event, in order.
std::vector<int> progressPercents(const std::vector<nlohmann::json>& events);

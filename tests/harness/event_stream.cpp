/*
 * Turns the text of an event stream into JSON values and reduces those to short lists that a test
 * can compare. eventLines comes first, and its result feeds both eventOutline and
 * progressPercents. A bad line stays in the sequence as an event of its own, so it shows up in the
 * outline instead of stopping the parse.
 */
#include "harness/event_stream.h"

#include "harness/json_check.h"

std::vector<nlohmann::json> eventLines(const std::string& text) {
    std::vector<nlohmann::json> events;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        const std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        std::string error;
        // A last piece without a line end counts as unreadable even if its JSON is complete, since
        // it may be cut short.
        if (end == std::string::npos || !isStrictAsciiJson(line, error)) events.push_back({{"unreadable", line}});
        else events.push_back(nlohmann::json::parse(line));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return events;
}

std::vector<std::string> eventOutline(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> outline;
    for (const nlohmann::json& event : events) {
        if (event.contains("unreadable")) {
            outline.push_back("unreadable: " + event["unreadable"].get<std::string>());
            continue;
        }
        const std::string name = event.value("event", "");
        if (name == "progress") continue;
        if (name == "step") outline.push_back("step " + event.value("step", "") + " " + event.value("state", ""));
        else if (name == "error") outline.push_back("error " + event.value("text", ""));
        else outline.push_back(name);
    }
    return outline;
}

// A progress event without a percent gives -1, so it still takes its place in the list.
std::vector<int> progressPercents(const std::vector<nlohmann::json>& events) {
    std::vector<int> percents;
    for (const nlohmann::json& event : events)
        if (event.value("event", "") == "progress") percents.push_back(event.value("percent", -1));
    return percents;
}

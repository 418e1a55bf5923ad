// A ledger's ended line as a person reads it (--history, the CSV, the API's
// records): its failure's headline, and versions in plain words. The line
// itself keeps what the unit and the run told, byte for byte.
#pragma once
#include <string>
#include <vector>

#include "records/error_words.h"

// The step whose status is "failed", or "".
template <class Json>
std::string failedStepOf(const Json& ended) {
    auto steps = ended.find("steps");
    if (steps == ended.end() || !steps->is_object()) return "";
    for (auto step = steps->begin(); step != steps->end(); ++step)
        if (step->is_string() && step->template get<std::string>() == "failed") return step.key();
    return "";
}

template <class Json>
std::vector<std::string> errorsOf(const Json& ended) {
    std::vector<std::string> lines;
    auto errors = ended.find("errors");
    if (errors == ended.end() || !errors->is_array()) return lines;
    for (const auto& line : *errors)
        if (line.is_string()) lines.push_back(line.template get<std::string>());
    return lines;
}

// outcomeHeadline of the attempt the line ends.
template <class Json>
std::string endedHeadline(const Json& ended) {
    auto result = ended.find("result");
    if (result == ended.end() || !result->is_string()) return "";
    return outcomeHeadline(result->template get<std::string>(), failedStepOf(ended), errorsOf(ended));
}

// The versions before and after in plain words: an erased one is "blank".
template <class Json>
void versionsInWords(Json& record) {
    for (const char* side : {"before", "after"}) {
        auto versions = record.find(side);
        if (versions == record.end() || !versions->is_object()) continue;
        for (const char* version : {"software", "bootloader"}) {
            auto value = versions->find(version);
            if (value != versions->end() && value->is_string())
                *value = versionWords(value->template get<std::string>());
        }
    }
}

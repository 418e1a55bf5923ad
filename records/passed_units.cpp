#include "records/passed_units.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "package/firmware_package.h"

namespace {

using nlohmann::json;

std::string textOf(const json& record, const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ofThisPackage(const json& record) {
    auto package = record.find("package");
    return package != record.end() && package->is_object() && textOf(*package, "sha256") == packageSha256();
}

}  // namespace

std::map<std::string, std::string> unitsPassedInLedger(const std::string& path) {
    std::map<std::string, std::string> passed;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const json record = json::parse(line, nullptr, false);
        if (!record.is_object() || !ofThisPackage(record)) continue;
        const std::string serial = textOf(record, "serial");
        // A started update leaves the unit's state unknown until its end says
        // otherwise; an attempt that sent no update (declined, nothing due, or
        // ended before its answer) leaves it as it was.
        if (textOf(record, "record") == "started") passed.erase(serial);
        else if (textOf(record, "result") == "passed") passed[serial] = textOf(record, "end");
    }
    return passed;
}

void takeAttemptResult(std::map<std::string, std::string>& passed, const std::string& serial,
                       const std::string& result, const std::string& endTime) {
    if (serial.empty()) return;
    if (result == "passed") passed[serial] = endTime;
    else if (result == "failed" || result == "interrupted") passed.erase(serial);
}

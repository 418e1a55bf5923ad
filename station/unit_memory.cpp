#include "station/unit_memory.h"

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "package/firmware_package.h"

namespace {

bool updateAgain = false;
std::map<std::string, std::string> passedAt;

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

void resetUnitMemory(bool again) {
    updateAgain = again;
    passedAt.clear();
}

void rememberUnitsOfLedger(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const json record = json::parse(line, nullptr, false);
        if (!record.is_object() || !ofThisPackage(record)) continue;
        const std::string serial = textOf(record, "serial");
        // A started update leaves the unit's state unknown until its end says otherwise.
        if (textOf(record, "record") == "started") passedAt.erase(serial);
        else noteUnitResult(serial, textOf(record, "result"), textOf(record, "end"));
    }
}

void noteUnitResult(const std::string& serial, const std::string& result, const std::string& endTime) {
    if (serial.empty()) return;
    if (result == "passed") passedAt[serial] = endTime;
    else if (result == "failed" || result == "interrupted") passedAt.erase(serial);
}

std::string unitUpdatedAt(const std::string& serial) {
    if (updateAgain) return "";
    auto it = passedAt.find(serial);
    return it == passedAt.end() ? std::string() : it->second;
}

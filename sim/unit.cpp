#include "unit.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "findings.h"
#include "package_layout.h"
#include "protocol.h"

namespace {

constexpr uint32_t BLANK_MAJOR = 0xFFFFFF;
constexpr uint32_t BLANK_MINOR = 0xFF;
const char* const IMAGE_NAMES[4] = {"", "spi", "app", "boot"};

// What an image the device began to write holds at the end of the session.
std::string heldAfterWriting(int phase) {
    if (!imageComplete(phase)) return "incomplete";
    return imageState(phase) == "identical" ? "identical" : "different";
}

// The package's version once every image of it was accepted in this
// session; blank otherwise, as erased flash reads: the device does not trust
// an image cut short, or one whose phase the host closed as failed.
void settleVersion(bool whole, uint32_t packageWord, uint32_t& major, uint32_t& minor) {
    major = whole ? packageWord >> 8 : BLANK_MAJOR;
    minor = whole ? packageWord & 0xFF : BLANK_MINOR;
}

bool knownImageState(const std::string& s) {
    return s == "original" || s == "identical" || s == "different" || s == "incomplete";
}

}  // namespace

bool accepted(int phase) { return imageComplete(phase) && findings.phase[phase].closing == PHASE_OK; }

void settleUnit(SimOptions& unit) {
    for (int n = 1; n <= 3; ++n)
        if (findings.phase[n].written) unit.heldImage[n] = heldAfterWriting(n);
    if (findings.phase[1].written || findings.phase[2].written)
        // The software is the SPI resources and the application together.
        settleVersion(imageAccepted(1) && imageAccepted(2), PACKAGE_APP_VERSION, unit.softwareMajor, unit.softwareMinor);
    if (findings.phase[3].written)
        settleVersion(imageAccepted(3), PACKAGE_BOOTLOADER_VERSION, unit.bootloaderMajor, unit.bootloaderMinor);
}

// The device cannot tell bytes changed on the way.
bool imageAccepted(int phase) { return imageComplete(phase) && findings.phase[phase].closing == PHASE_OK; }

std::string versionText(uint32_t major, uint32_t minor) {
    if (major == BLANK_MAJOR && minor == BLANK_MINOR) return "blank";
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string unitJson(const SimOptions& unit) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", unit.serialNumber);
    nlohmann::ordered_json j = {
        {"serialNumber", serial},
        {"software", versionText(unit.softwareMajor, unit.softwareMinor)},
        {"bootloader", versionText(unit.bootloaderMajor, unit.bootloaderMinor)},
        {"images", {{"spi", unit.heldImage[1]}, {"app", unit.heldImage[2]}, {"boot", unit.heldImage[3]}}},
    };
    return j.dump();
}

bool writeUnitState(const std::string& path, const SimOptions& unit) {
    // Whole or not at all: the next simulator may start from it at once.
    std::string temporary = path + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%s\n", unitJson(unit).c_str());
    if (std::fclose(f) != 0) return false;
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool readUnitState(const std::string& path, SimOptions& unit, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = path + " is no JSON object";
        return false;
    }
    auto text = [&](const nlohmann::json& object, const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    unsigned long long serial = 0;
    std::string serialText = text(j, "serialNumber");
    char* end = nullptr;
    serial = std::strtoull(serialText.c_str(), &end, 16);
    if (serialText.empty() || *end || serial > 0xFFFFFFFFull) {
        error = "serialNumber: 8 hexadecimal digits expected";
        return false;
    }
    unit.serialNumber = uint32_t(serial);
    if (!parseVersion(text(j, "software"), unit.softwareMajor, unit.softwareMinor) ||
        !parseVersion(text(j, "bootloader"), unit.bootloaderMajor, unit.bootloaderMinor)) {
        error = "software, bootloader: M.m or blank expected";
        return false;
    }
    auto images = j.find("images");
    for (int n = 1; n <= 3; ++n) {
        std::string held = images != j.end() && images->is_object() ? text(*images, IMAGE_NAMES[n]) : "";
        if (!knownImageState(held)) {
            error = std::string("images.") + IMAGE_NAMES[n] + ": original, identical, different or incomplete expected";
            return false;
        }
        unit.heldImage[n] = held;
    }
    return true;
}

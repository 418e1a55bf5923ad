// What the unit reported when it was asked again after its update (--verify),
// for the report, the event stream and the ledger.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "dialogue/device_identification.h"

struct Verification {
    bool ran;
    bool answered;              // a unit came back and answered its identification whole
    std::string serial;         // the serial number it told, as shown ("ZR-12AB34CD"), when it answered
    VersionNumber software;     // what it reported, when it answered
    VersionNumber bootloader;
    std::string port;           // where it answered: the unit's own port, or the slot a station found it in
    bool passed;                // the same unit, and it reported the versions the update left
};

extern Verification verification;

// {"serial", "software", "bootloader", "port"}, the versions as the version
// report shows them, each null when no unit answered.
nlohmann::ordered_json versionsAfter();

void resetVerification();

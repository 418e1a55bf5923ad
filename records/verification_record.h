// What the unit reported when it was asked again after its update (--verify),
// for the report, the event stream and the ledger.
#pragma once

#include <nlohmann/json.hpp>

#include "dialogue/device_identification.h"

struct Verification {
    bool ran;
    bool answered;              // the unit came back and answered its identification whole
    VersionNumber software;     // what it reported, when it answered
    VersionNumber bootloader;
    bool passed;                // it reported the versions the update left
};

extern Verification verification;

// {"software", "bootloader"} as the version report shows them, each null
// when the unit did not answer.
nlohmann::ordered_json versionsAfter();

void resetVerification();

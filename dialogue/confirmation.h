// Version report, the decision what to update, and the user's answer.
#pragma once
#include <cstdint>

#include "dialogue/device_identification.h"

struct UpdatePlan {
    bool updateSoftware;
    bool updateBootloader;
    bool engineeringMode;
    uint8_t userChoice;   // ACK yes, NAK no, 0x00 until the prompt sets it (and after "E")
};

extern UpdatePlan updatePlan;

// How the package's version of a part stands to the device's, as the
// decision compares them (by versionValue).
enum class VersionStanding {
    PackageNewer,
    Same,          // the software is sent again; the bootloader is not
    DeviceNewer,
    DeviceBlank,   // the device's part is erased: sent whatever the package holds
};
VersionStanding softwareStanding();
VersionStanding bootloaderStanding();

float versionValue(VersionNumber version);
void decideUpdates();
void confirmUpdate();

void resetConfirmationState();

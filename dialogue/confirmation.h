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

float versionValue(VersionNumber version);
void decideUpdates();
void confirmUpdate();

void resetConfirmationState();

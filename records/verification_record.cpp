#include "records/verification_record.h"

#include "records/program_identity.h"

Verification verification = {};

nlohmann::ordered_json versionsAfter() {
    auto shown = [](VersionNumber version) {
        return verification.answered ? nlohmann::ordered_json(shownVersion(version)) : nlohmann::ordered_json(nullptr);
    };
    return {{"software", shown(verification.software)}, {"bootloader", shown(verification.bootloader)}};
}

void resetVerification() { verification = {}; }

#include "records/verification_record.h"

#include "records/program_identity.h"

Verification verification = {};

nlohmann::ordered_json versionsAfter() {
    auto shown = [](const std::string& text) {
        return verification.answered && !text.empty() ? nlohmann::ordered_json(text) : nlohmann::ordered_json(nullptr);
    };
    return {{"serial", shown(verification.serial)},
            {"software", shown(shownVersion(verification.software))},
            {"bootloader", shown(shownVersion(verification.bootloader))},
            {"port", shown(verification.port)}};
}

void resetVerification() { verification = {}; }

#include "uplink/fleet_asker.h"

#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/options.h"
#include "http/fleet_call.h"
#include "http/http_access.h"
#include "records/ledger.h"
#include "station/fleet_question.h"

namespace {

struct Asking {
    std::string url, token, caFile;
};
Asking asking;

// A serial number as one segment of the path: what is not a letter, a digit
// or "-._~" percent-encoded.
std::string pathSegment(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
            continue;
        }
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        out += escaped;
    }
    return out;
}

std::string textOf(const nlohmann::json& unit, const char* name) {
    const auto found = unit.find(name);
    return found != unit.end() && found->is_string() ? found->get<std::string>() : "";
}

FleetAnswer askAboutUnit(const std::string& serial) {
    HttpCall call;
    call.url = asking.url + "/api/units/" + pathSegment(serial) + "?package=" + ledgerPackageSha256();
    call.headers = {{"Authorization", "Bearer " + asking.token}};
    call.timeLimit = FLEET_ASK_LIMIT;
    call.caFile = asking.caFile;
    HttpResponse response;
    std::string error;
    if (fleetCall(call, response, error) != HttpOutcome::answered || response.status != 200) return {};
    const nlohmann::json unit = nlohmann::json::parse(response.body, nullptr, false);
    if (!unit.is_object() || !unit.contains("passed") || !unit["passed"].is_boolean()) return {};
    if (!unit["passed"].get<bool>()) return {FleetWord::notPassed, "", ""};
    return {FleetWord::passedElsewhere, textOf(unit, "passedAt"), textOf(unit, "station")};
}

}  // namespace

void askFleetBeforeUpdates(const Options& options) {
    if (options.fleetUrl.empty() || options.again) return;
    std::string token, error;
    if (!readTokenFile(options.fleetTokenPath, "--fleet-token", token, error)) return;
    asking.url = options.fleetUrl;
    while (!asking.url.empty() && asking.url.back() == '/') asking.url.pop_back();
    asking.token = token;
    asking.caFile = options.fleetCaPath;
    setFleetQuestion({askAboutUnit, options.fleetRequired});
}

void stopAskingFleet() { setFleetQuestion({}); }

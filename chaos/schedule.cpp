#include "schedule.h"

#include <algorithm>

#include "harness/process.h"

namespace {

// Longest the simulator takes to draw a schedule.
constexpr int PLAN_MS = 10000;
// The host may be silent for as long as it waits for a reply (300 s for a
// variant-1 erase echo): the simulator must not end the session before.
constexpr unsigned HOST_SILENCE_MS = 600000;

// The unit a seed plays, drawn apart from the simulator's own stream: a
// quarter have a bootloader of the first protocol variant, one in six
// already holds the package's software, so that only Phase-3 is due, and one
// in eight is newer than the package in both, so that nothing is due.
struct Unit {
    const char* software;
    const char* bootloader;
};

Unit unitOf(uint64_t seed) {
    uint64_t z = seed * 0xD1B54A32D192ED03ull + 0x8CB92BA72F3D8DD7ull;
    z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
    z ^= z >> 29;
    if ((z >> 16) % 8 == 0) return {"3.3", "1.5"};
    return {z % 6 == 0 ? "3.2" : "3.1", (z >> 8) % 4 == 0 ? "1.2" : "1.3"};
}

double numberOr(const nlohmann::json& object, const char* key, double otherwise) {
    return object.contains(key) && object[key].is_number() ? object[key].get<double>() : otherwise;
}

Fault faultOf(const nlohmann::json& drawn) {
    Fault f;
    f.kind = drawn.value("kind", "");
    f.stage = drawn.value("phase", "");
    // A delay holds the reply this long; a restart leaves the unit deaf.
    if (f.kind == "delay-under" || f.kind == "delay-over" || f.kind == "restart") f.delayMs = numberOr(drawn, "ms", 0);
    f.text = drawn.dump();
    return f;
}

}  // namespace

bool drawSchedule(const std::string& sim, uint64_t seed, const std::string& profile, Schedule& schedule,
                  std::string& error) {
    const Unit unit = unitOf(seed);
    schedule = Schedule();
    schedule.seed = seed;
    schedule.profile = profile;
    schedule.simArguments = {"--software", unit.software, "--bootloader", unit.bootloader,
                             "--chaos", std::to_string(seed), "--chaos-profile", profile,
                             "--idle-ms", std::to_string(HOST_SILENCE_MS)};
    ProcessOptions options;
    options.arguments = schedule.simArguments;
    options.arguments.push_back("--chaos-plan");
    std::string output;
    int status = runToEnd(sim, options, output, PLAN_MS);
    schedule.plan = nlohmann::json::parse(output.substr(0, output.find('\n')), nullptr, false);
    if (status != 0 || !schedule.plan.is_object()) {
        error = "the simulator drew no schedule (exit " + std::to_string(status) + "): " + output;
        return false;
    }
    schedule.variant = schedule.plan.value("variant", 2);
    for (const nlohmann::json& drawn : schedule.plan["faults"]) schedule.faults.push_back(faultOf(drawn));
    return true;
}

std::vector<std::string> faultKinds(const Schedule& schedule) {
    std::vector<std::string> kinds;
    for (const Fault& f : schedule.faults)
        if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) kinds.push_back(f.kind);
    return kinds;
}

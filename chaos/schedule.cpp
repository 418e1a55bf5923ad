#include "schedule.h"

#include <algorithm>
#include <functional>

namespace {

// Until the simulator draws schedules of its own, the seed picks one of its
// named faults and where it falls.
struct Draw {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t upTo(uint32_t n) { return uint32_t(next() % n); }                // 0 .. n-1
    uint32_t between(uint32_t a, uint32_t b) { return a + upTo(b - a + 1); }  // a .. b
};

// Host bytes of a whole update of the campaign's package.
constexpr uint32_t HOST_BYTES = 2447;
constexpr uint32_t BLOCKS = 3;

struct FaultMaker {
    const char* kind;
    const char* stage;
    std::function<std::string(Draw&, Fault&)> option;  // the --fault value, or "" for other options
};

std::string blockFault(const char* name, int phase, Draw& d, uint32_t count) {
    return std::string(name) + "=" + std::to_string(phase) + ":" + std::to_string(d.between(1, BLOCKS)) + ":" +
           std::to_string(count);
}

const std::vector<FaultMaker>& makers() {
    static const std::vector<FaultMaker> list = {
        {"cut", "", [](Draw& d, Fault&) { return "close-after=" + std::to_string(d.between(1, HOST_BYTES)); }},
        {"silent", "", [](Draw& d, Fault&) { return "silent-after=" + std::to_string(d.between(1, HOST_BYTES)); }},
        {"refusal", "identification", [](Draw&, Fault&) { return std::string("status=DD"); }},
        {"refusal", "authentication", [](Draw&, Fault&) { return std::string("challenge-nak"); }},
        {"refusal", "authentication", [](Draw& d, Fault&) { return "response-echo=" + std::to_string(d.upTo(10)); }},
        {"refusal", "authentication", [](Draw&, Fault&) { return std::string("verdict-nak"); }},
        {"refusal", "Phase-2", [](Draw& d, Fault&) { return "precheck-echo=" + std::to_string(d.upTo(5)); }},
        {"refusal", "Phase-1", [](Draw& d, Fault&) { return std::string("spi-erase-echo=") + (d.upTo(2) ? "wrong" : "missing"); }},
        {"refusal", "Phase-3", [](Draw& d, Fault&) { return std::string("boot-erase-echo=") + (d.upTo(2) ? "wrong" : "missing"); }},
        {"refusal", "Phase-1", [](Draw& d, Fault&) { return "segment-echo=" + std::to_string(d.upTo(4)); }},
        {"refusal", "Phase-1", [](Draw&, Fault&) { return std::string("spi-end-echo"); }},
        {"refusal", "Phase-1", [](Draw& d, Fault&) { return blockFault("reject", 1, d, d.between(1, 12)); }},
        {"refusal", "Phase-2", [](Draw& d, Fault&) { return blockFault("reject", 2, d, d.between(1, 12)); }},
        {"refusal", "Phase-3", [](Draw& d, Fault&) { return blockFault("reject", 3, d, d.between(1, 12)); }},
        {"refusal", "Phase-1", [](Draw& d, Fault&) { return blockFault("checksum-missing", 1, d, d.between(1, 2)); }},
        {"refusal", "Phase-3", [](Draw& d, Fault&) { return blockFault("checksum-missing", 3, d, d.between(1, 2)); }},
        {"refusal", "Phase-1", [](Draw& d, Fault&) { return "continuation-missing=" + std::to_string(d.between(1, BLOCKS)); }},
        {"refusal", "Phase-3", [](Draw& d, Fault&) { return "go-on-missing=" + std::to_string(d.between(1, BLOCKS)); }},
        {"refusal", "Phase-2",
         [](Draw& d, Fault&) { return "confirmation=" + std::to_string(d.between(1, BLOCKS)) + (d.upTo(2) ? ":EE" : ":none"); }},
        {"refusal", "Phase-3", [](Draw&, Fault&) { return std::string("boot-sum-wrong"); }},
        {"refusal", "Phase-3", [](Draw& d, Fault&) { return "boot-sum-missing=" + std::to_string(d.between(1, 4)); }},
        {"delay-under", "Phase-1", [](Draw& d, Fault& f) { f.delayMs = d.between(30000, 55000); return std::string(); }},
        {"delay-over", "Phase-1", [](Draw& d, Fault& f) { f.delayMs = d.between(61000, 75000); return std::string(); }},
        {"delay-under", "Phase-3", [](Draw& d, Fault& f) { f.delayMs = d.between(30000, 55000); return std::string(); }},
        {"delay-over", "Phase-3", [](Draw& d, Fault& f) { f.delayMs = d.between(61000, 75000); return std::string(); }},
    };
    return list;
}

}  // namespace

bool drawSchedule(const std::string&, uint64_t seed, const std::string& profile, Schedule& schedule,
                  std::string&) {
    Draw d{seed};
    schedule = Schedule();
    schedule.seed = seed;
    schedule.profile = profile;
    schedule.variant = d.upTo(4) == 0 ? 1 : 2;
    schedule.simArguments = {"--bootloader", schedule.variant == 1 ? "1.2" : "1.3"};
    const FaultMaker& maker = makers()[d.upTo(uint32_t(makers().size()))];
    Fault fault;
    fault.kind = maker.kind;
    fault.stage = maker.stage;
    std::string option = maker.option(d, fault);
    if (!option.empty()) {
        schedule.simArguments.insert(schedule.simArguments.end(), {"--fault", option});
        fault.text = option;
    } else {
        std::string erase = fault.stage == "Phase-1" ? "--spi-erase-ms" : "--boot-erase-ms";
        schedule.simArguments.insert(schedule.simArguments.end(), {erase, std::to_string(int(fault.delayMs))});
        fault.text = erase + " " + std::to_string(int(fault.delayMs));
    }
    schedule.faults.push_back(fault);
    schedule.plan = {{"seed", seed}, {"faults", {{{"kind", fault.kind}, {"stage", fault.stage}, {"text", fault.text}}}}};
    return true;
}

std::vector<std::string> faultKinds(const Schedule& schedule) {
    std::vector<std::string> kinds;
    for (const Fault& f : schedule.faults)
        if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) kinds.push_back(f.kind);
    return kinds;
}

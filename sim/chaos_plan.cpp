#include "chaos_plan.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "exchange.h"
#include "package_layout.h"
#include "protocol.h"

ChaosSchedule chaos;

namespace {

// --- The generator: splitmix64, whose output no library version changes ---

struct Random {
    uint64_t state;

    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1 (n at least 1); the bias of a 64-bit modulo is beyond notice here.
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
    uint32_t between(uint32_t low, uint32_t high) { return low + below(high - low + 1); }
};

// --- Profiles: the mix of kinds, as weights --------------------------------

constexpr int KINDS = 6;
const ChaosKind KIND_ORDER[KINDS] = {ChaosKind::CUT,        ChaosKind::RESTART, ChaosKind::DELAY_UNDER,
                                     ChaosKind::DELAY_OVER, ChaosKind::REFUSAL, ChaosKind::NOISE};

struct Profile {
    const char* name;
    int weights[KINDS];  // in KIND_ORDER
};

// Delays sit out up to a protocol limit each, so they weigh less in the mix.
const Profile PROFILES[] = {
    {"all", {2, 2, 1, 1, 2, 2}},
    {"quick", {1, 1, 0, 0, 1, 1}},  // no delays
    {"cut", {1, 0, 0, 0, 0, 0}},
    {"restart", {0, 1, 0, 0, 0, 0}},
    {"delay", {0, 0, 1, 1, 0, 0}},
    {"delay-under", {0, 0, 1, 0, 0, 0}},
    {"delay-over", {0, 0, 0, 1, 0, 0}},
    {"refusal", {0, 0, 0, 0, 1, 0}},
    {"noise", {0, 0, 0, 0, 0, 1}},
};

const Profile* findProfile(const std::string& name) {
    for (const Profile& p : PROFILES)
        if (name == p.name) return &p;
    return nullptr;
}

ChaosKind drawKind(Random& random, const Profile& profile) {
    int total = 0;
    for (int w : profile.weights) total += w;
    int pick = int(random.below(uint32_t(total)));
    for (int i = 0; i < KINDS; ++i) {
        pick -= profile.weights[i];
        if (pick < 0) return KIND_ORDER[i];
    }
    return KIND_ORDER[KINDS - 1];
}

// --- The shape of each stage: bytes before the blocks, blocks, bytes per block ---

constexpr int HOST = 0, DEVICE = 1;
// A segment header: SEGMENT_BEGIN, ACK, length, address, mode.
constexpr uint32_t SEGMENT_HEADER_BYTES = 1 + 1 + 4 + 4 + 1;

struct Shape {
    uint32_t blocks;
    uint32_t before[2];    // host, device
    uint32_t perBlock[2];  // host, device (its first sending)
};

Shape stageShape(int stage, int variant) {
    switch (stage) {
        // The probe; its reply.
        case SEARCH: return {0, {1, 3}, {0, 0}};
        // ACK, check byte echoes, the answer; check bytes, status, identification.
        case IDENTIFICATION: return {0, {1 + 4 + 1, 4 + 1 + 14}, {0, 0}};
        // Openers, challenge echoes, response; their echoes, challenge, go-ahead, response echoes, verdict.
        case AUTHENTICATION: return {0, {3 + 16 + 10, 3 + 16 + 1 + 10 + 1}, {0, 0}};
        case PHASE_1:
            // Erase, four segment headers and the configuration bytes; block, ACK;
            // checksum (and the continuation in variant 2).
            return {uint32_t(PACKAGE_SPI_RESOURCE_LENGTH) / BLOCK_SIZE,
                    {1 + SPI_SEGMENTS * SEGMENT_HEADER_BYTES + uint32_t(PACKAGE_SPI_CONFIG_LENGTH), 1 + SPI_SEGMENTS},
                    {BLOCK_SIZE + 1, variant == 1 ? 1u : 3u}};
        case PHASE_2:
            // Pre-check and its echoes; block, ACK, confirmation echo; checksum, confirmation.
            return {uint32_t(PACKAGE_APP_LENGTH) / BLOCK_SIZE, {5, 5}, {BLOCK_SIZE + 2, 2}};
        default:
            // Erase and header; erase echo; block, ACK; checksum (and the go-on byte in variant 2).
            return {uint32_t(PACKAGE_BOOTLOADER_LENGTH) / BLOCK_SIZE,
                    {1 + 8, 1},
                    {BLOCK_SIZE + 1, variant == 1 ? 1u : 3u}};
    }
}

void drawPosition(Random& random, ChaosFault& f, int variant) {
    Shape shape = stageShape(f.stage, variant);
    int side = f.deviceSide ? DEVICE : HOST;
    // A quarter of a phase's faults fall before its first block: the erase,
    // the headers, the pre-check.
    if (shape.blocks == 0 || random.below(4) == 0) {
        f.block = 0;
        f.byte = 1 + random.below(shape.before[side]);
    } else {
        f.block = 1 + random.below(shape.blocks);
        f.byte = 1 + random.below(shape.perBlock[side]);
    }
}

// --- How long the host waits for each byte of the device ---------------------

constexpr uint32_t RECEIVE_MS = 60000;
// The host waits a second after the check bytes before it reads the status.
constexpr uint32_t STATUS_MS = 1000 + RECEIVE_MS;
constexpr uint32_t CONTINUATION_MS = 30000;
constexpr uint32_t BOOT_CHECKSUM_MS = 5000;
// Where the protocol sets no limit, the updater's own bounds: the variant-1
// erase echoes, and checksums read without a limit.
constexpr uint32_t UNARMED_MS = 300000;
constexpr uint32_t BLOCKING_MS = 120000;
// Under a limit by this much at least, so that no late wake-up of this
// machine crosses it; over it by as much.
constexpr uint32_t MIN_MARGIN_MS = 1500;

uint32_t replyLimitMs(const ChaosFault& f, int variant) {
    bool inBlock = f.block > 0;
    switch (f.stage) {
        // The updater takes a probe reply that comes after the search's budget.
        case SEARCH: return RECEIVE_MS;
        case IDENTIFICATION: return f.byte == 5 ? STATUS_MS : RECEIVE_MS;
        case AUTHENTICATION: return RECEIVE_MS;
        case PHASE_1:
            if (!inBlock) return f.byte == 1 && variant == 1 ? UNARMED_MS : RECEIVE_MS;
            if (variant == 1) return BLOCKING_MS;
            return f.byte == 3 ? CONTINUATION_MS : RECEIVE_MS;
        case PHASE_2:
            if (!inBlock) return RECEIVE_MS;
            return f.byte == 1 ? BLOCKING_MS : RECEIVE_MS;
        default:
            if (!inBlock) return variant == 1 ? UNARMED_MS : RECEIVE_MS;
            if (variant == 1) return BLOCKING_MS;
            return f.byte == 3 ? RECEIVE_MS : BOOT_CHECKSUM_MS;
    }
}

void drawDelay(Random& random, ChaosFault& f, int variant) {
    f.deviceSide = true;
    drawPosition(random, f, variant);
    f.limitMs = replyLimitMs(f, variant);
    uint32_t margin = f.limitMs / 10 > MIN_MARGIN_MS ? f.limitMs / 10 : MIN_MARGIN_MS;
    if (f.kind == ChaosKind::DELAY_UNDER)
        f.ms = random.between(f.limitMs / 2, f.limitMs - margin);
    else
        f.ms = f.limitMs + margin + random.below(margin + 1);
}

// --- The device's refusals, as --fault takes them ----------------------------

std::string pick(Random& random, const std::vector<std::string>& choices) {
    return choices[random.below(uint32_t(choices.size()))];
}

// Rejections of one block: a few, or around the phase's limit of resends
// (10 where the protocol counts them, the updater's 100 where it does not).
uint32_t drawRejections(Random& random, int stage, int variant) {
    uint32_t limit = (stage == PHASE_1 && variant == 1) || stage == PHASE_2 ? 100 : 10;
    if (random.below(2) == 0) return random.between(1, 3);
    return random.between(limit - 1, limit + 2);
}

std::string drawRefusal(Random& random, int stage, int variant) {
    auto text = [](uint32_t n) { return std::to_string(n); };
    // Checksum bytes left out: the one byte of variant 1, one or both of variant 2.
    auto missingBytes = [&] { return text(variant == 1 ? 1 : random.between(1, 2)); };
    std::string block, reject;
    if (stage >= PHASE_1) {
        block = text(1 + random.below(stageShape(stage, variant).blocks));
        reject = "reject=" + text(uint32_t(stage - PHASE_1 + 1)) + ":" + block + ":" +
                 text(drawRejections(random, stage, variant));
    }
    switch (stage) {
        case SEARCH: return "bad-probe=" + text(random.between(1, 3));
        case IDENTIFICATION: return "device-fault";
        case AUTHENTICATION:
            return pick(random, {"challenge-nak", "response-echo=" + text(random.below(10)), "verdict-nak"});
        case PHASE_1: {
            // Drawn in the order written: a braced list is evaluated left to right.
            std::vector<std::string> choices = {
                "spi-erase-echo=wrong", "spi-erase-echo=missing", "segment-echo=" + text(random.below(SPI_SEGMENTS)),
                "spi-end-echo",         reject,                   "checksum-missing=1:" + block + ":" + missingBytes()};
            if (variant == 2) choices.push_back("continuation-missing=" + block);
            return pick(random, choices);
        }
        case PHASE_2: {
            uint32_t confirmation = random.between(0, 255);
            if (confirmation == ACK) confirmation = NAK;
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", confirmation);
            return pick(random, {"precheck-echo=" + text(random.below(5)), reject, "checksum-missing=2:" + block + ":1",
                                 "confirmation=" + block + ":" + hex, "confirmation=" + block + ":none"});
        }
        default: {
            std::vector<std::string> choices = {"boot-erase-echo=wrong", "boot-erase-echo=missing", reject,
                                                "checksum-missing=3:" + block + ":" + missingBytes()};
            if (variant == 2) {
                choices.push_back("go-on-missing=" + block);
                choices.push_back("boot-sum-wrong");
                choices.push_back("boot-sum-missing=" + text(random.between(1, 4)));
            }
            return pick(random, choices);
        }
    }
}

// --- One fault ---------------------------------------------------------------

// How long a pulled cable stays out before the unit comes back, and how long
// a restart leaves the unit deaf.
constexpr uint32_t COMEBACK_MIN_MS = 2000, COMEBACK_MAX_MS = 5000;
constexpr uint32_t RESTART_MIN_MS = 500, RESTART_MAX_MS = 3000;

ChaosFault drawFault(Random& random, const Profile& profile, int variant) {
    ChaosFault f;
    f.kind = drawKind(random, profile);
    f.stage = chaos.stages[random.below(uint32_t(chaos.stages.size()))];
    switch (f.kind) {
        case ChaosKind::CUT:
            drawPosition(random, f, variant);
            // Half the units come back, on a new port.
            if (random.below(2) == 0) f.ms = random.between(COMEBACK_MIN_MS, COMEBACK_MAX_MS);
            break;
        case ChaosKind::RESTART:
            drawPosition(random, f, variant);
            f.ms = random.between(RESTART_MIN_MS, RESTART_MAX_MS);
            break;
        case ChaosKind::DELAY_UNDER:
        case ChaosKind::DELAY_OVER: drawDelay(random, f, variant); break;
        case ChaosKind::REFUSAL: f.refusal = drawRefusal(random, f.stage, variant); break;
        case ChaosKind::NOISE:
            f.deviceSide = random.below(2) == 1;
            drawPosition(random, f, variant);
            f.lost = random.below(2) == 0;
            if (!f.lost) f.flip = uint8_t(1u << random.below(8));
            break;
    }
    return f;
}

nlohmann::ordered_json faultJson(const ChaosFault& f, bool outcome) {
    nlohmann::ordered_json j = {{"kind", kindName(f.kind)}, {"phase", stageName(f.stage)}};
    if (f.kind == ChaosKind::REFUSAL) {
        j["fault"] = f.refusal;
    } else {
        if (f.block) j["block"] = f.block;
        j["byte"] = f.byte;
    }
    switch (f.kind) {
        case ChaosKind::CUT:
            j["comeback"] = f.ms > 0;
            if (f.ms) j["ms"] = f.ms;
            break;
        case ChaosKind::RESTART: j["ms"] = f.ms; break;
        case ChaosKind::DELAY_UNDER:
        case ChaosKind::DELAY_OVER:
            j["ms"] = f.ms;
            j["limitMs"] = f.limitMs;
            break;
        case ChaosKind::NOISE: {
            j["direction"] = f.deviceSide ? "device-to-host" : "host-to-device";
            j["lost"] = f.lost;
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", f.flip);
            if (!f.lost) j["xor"] = hex;
            break;
        }
        case ChaosKind::REFUSAL: break;
    }
    if (outcome) {
        j["session"] = f.session ? nlohmann::ordered_json(f.session) : nlohmann::ordered_json();
        j["what"] = f.what;
    }
    return j;
}

}  // namespace

const char* stageName(int stage) {
    static const char* const NAMES[STAGES] = {"search", "identification", "authentication",
                                              "Phase-1", "Phase-2", "Phase-3"};
    return stage >= 0 && stage < STAGES ? NAMES[stage] : "";
}

const char* kindName(ChaosKind kind) {
    switch (kind) {
        case ChaosKind::CUT: return "cut";
        case ChaosKind::RESTART: return "restart";
        case ChaosKind::DELAY_UNDER: return "delay-under";
        case ChaosKind::DELAY_OVER: return "delay-over";
        case ChaosKind::REFUSAL: return "refusal";
        case ChaosKind::NOISE: return "noise";
    }
    return "";
}

bool knownChaosProfile(const std::string& name) { return findProfile(name) != nullptr; }

void drawChaos(SimOptions& options) {
    chaos = ChaosSchedule();
    chaos.seed = options.chaosSeed;
    chaos.profile = options.chaosProfile;
    chaos.variant = protocolVariant(options.bootloaderMajor, options.bootloaderMinor);
    bool software = false, bootloader = false;
    duePlan(options, software, bootloader);
    chaos.stages = {SEARCH, IDENTIFICATION};
    if (software || bootloader) chaos.stages.push_back(AUTHENTICATION);
    if (software) chaos.stages.insert(chaos.stages.end(), {PHASE_1, PHASE_2});
    if (bootloader) chaos.stages.push_back(PHASE_3);

    Random random{options.chaosSeed};
    chaos.faults.push_back(drawFault(random, *findProfile(options.chaosProfile), chaos.variant));
    for (const ChaosFault& f : chaos.faults)
        if (f.kind == ChaosKind::REFUSAL) parseFault(f.refusal, options.faults);
    // A recovery run may follow.
    options.stay = true;
}

std::string chaosJson(bool outcome) {
    nlohmann::ordered_json j = {{"seed", chaos.seed}, {"profile", chaos.profile}, {"variant", chaos.variant}};
    nlohmann::ordered_json stages = nlohmann::ordered_json::array();
    for (int s : chaos.stages) stages.push_back(stageName(s));
    j["phases"] = stages;
    nlohmann::ordered_json faults = nlohmann::ordered_json::array();
    for (const ChaosFault& f : chaos.faults) faults.push_back(faultJson(f, outcome));
    j["faults"] = faults;
    if (outcome) {
        j["blindSpot"] = chaos.blindSpot;
        j["comeback"] = chaos.comeback.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(chaos.comeback);
    }
    return j.dump();
}

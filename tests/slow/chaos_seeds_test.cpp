// A fixed set of the chaos campaign's schedules (scripts/chaos), enough to
// meet every kind of fault at least once, and the schedules that found a
// fault in the updater: each passes every check of the campaign (its six
// invariants, a delay leading where it must, the protocol kept on a sound
// line). The updater and
// zr48-sim are built here once with the campaign's small package.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/extra_build.h"
#include "harness/process.h"
#include "support/temp_dir.h"

namespace {

const std::string CHAOS_BUILD_DIR = std::string(ZR48_BINARY_DIR) + "/chaos-package";
// The longest a row's schedule may take, its run after a cut included.
constexpr int SCHEDULE_MS = 10 * 60 * 1000;

struct SeedRow {
    const char* name;  // what the row is kept for
    uint64_t seed;
    const char* kind;  // a kind of fault the schedule holds
    const char* outcome = nullptr;  // how its first run must end, when the row is kept for that
};

// Rows that take a minute or two at most (a fault in the identification or
// the authentication can hold a run for a quarter of an hour); each seed's
// unit and schedule as zr48-sim --chaos SEED --chaos-plan gives them.
const SeedRow SEED_ROWS[] = {
    // The identification took a byte after its limit: the unit is not
    // updated (--yes answers N, exit 4); the run went on into the
    // authentication with the versions read from the wrong bytes.
    {.name = "late_identification_byte_mended", .seed = 1, .kind = "delay-over"},
    {.name = "cut_in_the_search", .seed = 30, .kind = "cut"},
    {.name = "cut_in_phase_2_variant_1_comes_back", .seed = 15, .kind = "cut"},
    {.name = "restart_in_phase_3", .seed = 6, .kind = "restart"},
    {.name = "reply_under_the_5_s_checksum_limit", .seed = 20, .kind = "delay-under"},
    {.name = "reply_over_the_5_s_checksum_limit", .seed = 63, .kind = "delay-over"},
    {.name = "bad_probe_reply", .seed = 7, .kind = "refusal"},
    {.name = "device_fault_variant_1", .seed = 23, .kind = "refusal"},
    {.name = "bootloader_block_rejected_past_the_limit", .seed = 48, .kind = "refusal"},
    {.name = "application_checksum_changed_on_its_way", .seed = 5, .kind = "noise"},
    {.name = "application_block_byte_lost_on_its_way", .seed = 95, .kind = "noise"},
    {.name = "pre_check_byte_changed_on_its_way_variant_1", .seed = 65, .kind = "noise"},
    // A version byte changed on its way made the software look up to date:
    // only the bootloader was sent, and the unit, asked again, reports its
    // old software. Exit 0 there left a unit not updated.
    {.name = "identification_version_changed_on_its_way", .seed = 1202, .kind = "noise",
     .outcome = "failed in verification"},
};

void PrintTo(const SeedRow& row, std::ostream* out) { *out << "seed " << row.seed; }

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ChaosSeedsTest : public ::testing::TestWithParam<SeedRow> {
protected:
    static void SetUpTestSuite() {
        buildError_ = buildOnce({.cmake = ZR48_CMAKE_COMMAND,
                                 .sourceDir = ZR48_SOURCE_DIR,
                                 .buildDir = CHAOS_BUILD_DIR,
                                 .generator = ZR48_CMAKE_GENERATOR,
                                 .settings = {"-DZR48_PACKAGE_DIR=" ZR48_SOURCE_DIR "/chaos/package",
                                              "-DZR48_TESTS=OFF", "-DCMAKE_C_COMPILER=" ZR48_C_COMPILER,
                                              "-DCMAKE_CXX_COMPILER=" ZR48_CXX_COMPILER},
                                 .targets = {"zr48-chaos"}});
    }

    static std::string buildError_;
};

std::string ChaosSeedsTest::buildError_;

TEST_P(ChaosSeedsTest, KeepsEveryInvariant) {
    ASSERT_EQ(buildError_, "");
    const SeedRow& row = GetParam();
    TempDir dir;
    ProcessOptions options;
    options.arguments = {"--schedule", std::to_string(row.seed), "--dir", dir.path()};
    std::string output;
    ASSERT_EQ(runToEnd(CHAOS_BUILD_DIR + "/chaos/zr48-chaos", options, output, SCHEDULE_MS), 0) << output;
    const std::string replay = "replay: scripts/chaos --seed " + std::to_string(row.seed) + " --runs 1";
    nlohmann::json result =
        nlohmann::json::parse(readText(dir.path() + "/seed-" + std::to_string(row.seed) + "/result.json"), nullptr, false);
    ASSERT_TRUE(result.is_object()) << output;
    const nlohmann::json kinds = result["kinds"];
    EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), row.kind) != kinds.end())
        << "the schedule no longer holds a fault of kind " << row.kind << ": " << result["faults"].dump();
    if (row.outcome) {
        EXPECT_EQ(result["outcome"], row.outcome) << result["checks"].dump() << "\n" << replay;
    }
    // The campaign's nine checks, the ninth that an exit 0 rests on the
    // versions the unit reports when it is asked again.
    ASSERT_EQ(result["checks"].size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE("check " + std::to_string(i + 1));
        EXPECT_NE(result["checks"][i]["verdict"], "broken") << result["checks"][i]["why"] << "\n" << replay;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChaosSeedsTest, ::testing::ValuesIn(SEED_ROWS),
                         [](const ::testing::TestParamInfo<SeedRow>& row) { return std::string(row.param.name); });

}  // namespace

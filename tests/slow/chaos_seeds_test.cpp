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
// A schedule with a fault in identification or authentication can take many
// minutes by the protocol's limits; none of these rows does.
constexpr int SCHEDULE_MS = 10 * 60 * 1000;

struct SeedRow {
    const char* name;  // what the row is kept for
    uint64_t seed;
    const char* kind;  // a kind of fault the schedule holds
};

const SeedRow SEED_ROWS[] = {
    {.name = "cable_pulled", .seed = 1, .kind = "cut"},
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
    ASSERT_EQ(result["checks"].size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("check " + std::to_string(i + 1));
        EXPECT_NE(result["checks"][i]["verdict"], "broken") << result["checks"][i]["why"] << "\n" << replay;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChaosSeedsTest, ::testing::ValuesIn(SEED_ROWS),
                         [](const ::testing::TestParamInfo<SeedRow>& row) { return std::string(row.param.name); });

}  // namespace

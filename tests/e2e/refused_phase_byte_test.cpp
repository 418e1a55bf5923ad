// A port that refuses the closing byte of Phase-2, or the skip byte of
// Phase-3: the run goes on and shows what it always has, the report fails
// that phase, and --batch exits with 5.
#include <gtest/gtest.h>

#include <string>

#include "e2e/expected/run_texts.h"
#include "harness/refused_write_run.h"

namespace {

// The software update (Phases 1 and 2) as shown and logged up to its last
// progress line; the bootloader is the package's.
std::string softwareUpdateTo96() {
    using namespace expected;
    return START + currentVersions("48A0175C", "1.4", "3.1") + newVersions(false) + promptAnswered('Y') +
           UPDATE_START + softwareOnlyProgressPhase1() + PHASE_2 + softwareOnlyProgressPhase2();
}

const RefusedByteRow ROWS[] = {
    {"ClosingByteOfPhase2", deviceWithVersions("3.1", "1.4"), "FD:2",
     softwareUpdateTo96() + "ErrorCode_14,253\n" + expected::PRESS_ANY_KEY, "[\"F1\", \"FD\", \"F2\", \"3F\"]",
     {"ok", "failed", "skipped"}, 120000},
    {"SkipByteOfPhase3", deviceWithVersions("3.1", "1.4"), "3F:1",
     softwareUpdateTo96() + "ErrorCode_14,63\n" + expected::PRESS_ANY_KEY, "[\"F1\", \"FD\", \"F2\", \"FD\"]",
     {"ok", "ok", "failed"}, 120000},
};

class RefusedPhaseByteTest : public ::testing::TestWithParam<RefusedByteRow> {};

TEST_P(RefusedPhaseByteTest, ThePhaseFailsAndTheRunShowsWhatItAlwaysHas) { checkRefusedByteRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Batch, RefusedPhaseByteTest, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<RefusedByteRow>& row) { return row.param.name; });

}  // namespace

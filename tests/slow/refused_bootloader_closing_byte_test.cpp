// A port that refuses the closing byte of Phase-3: the bootloader notice and
// its wait come as they always have, the report fails Phase-3, and --batch
// exits with 5 after the wait.
#include <gtest/gtest.h>

#include <string>

#include "e2e/expected/run_texts.h"
#include "harness/refused_write_run.h"

namespace {

TEST(RefusedBootloaderClosingByteTest, Phase3FailsAfterTheWait) {
    using namespace expected;
    checkRefusedByteRow({"ClosingByteOfPhase3", deviceWithVersions("3.3", "1.3"), "FD:1",
                         START + currentVersions("48A0175C", "1.3", "3.3") + newVersions(true) +
                             promptAnswered('Y') + UPDATE_START + PHASE_3 + bootloaderOnlyProgress() +
                             "ErrorCode_14,253\n" + BOOTLOADER_NOTICE,
                         "[\"1F\", \"2F\", \"F3\"]", {"skipped", "skipped", "failed"}, 150000});
}

}  // namespace

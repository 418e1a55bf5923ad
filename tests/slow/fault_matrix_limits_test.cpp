// The fault matrix's rows in which the updater sits out a protocol limit of
// half a minute or a minute before its failure path (see
// harness/fault_matrix.h for what each row checks).
#include <gtest/gtest.h>

#include "harness/fault_matrix.h"

namespace {

// Each row pairs one injected device fault with what the halted run must leave behind, and the
// parameterised test below runs the rows one by one. Values are positional, so an empty brace pair
// holds its place. SOFTWARE_CURRENT rows expect spi and app absent and take plain LIMIT_60S; a
// fault that strikes later adds PHASE1_SECONDS, as SpiV2ContinuationMissing does with 30 more.
const Row PROTOCOL_LIMIT_ROWS[] = {
    {"SpiEraseEchoMissing", identity(SOFTWARE_DUE, V2, {"spi-erase-echo=missing"}),
     {"ErrorCode_13\n", "ErrorCode_5\n", UPDATA1}, {}, {}, {}, "F1F1EE", End::HALTED,
     "spi=incomplete app=absent boot=absent", LIMIT_60S},
    {"SpiV2ChecksumByteMissing", identity(SOFTWARE_DUE, V2, {"checksum-missing=1:2:1"}),
     {"ErrorCode_13\n", "ErrorCode_18,", UPDATA1}, {}, {{"ErrorCode_15\n", 0}}, {}, "EE", End::HALTED,
     "spi=incomplete app=absent boot=absent", PHASE1_SECONDS + 60},
    {"SpiV2ContinuationMissing", identity(SOFTWARE_DUE, V2, {"continuation-missing=2"}),
     {"ErrorCode_13\n", UPDATA1}, {}, {}, {"ErrorCode_18"}, "AAEE", End::HALTED,
     "spi=incomplete app=absent boot=absent", PHASE1_SECONDS + 30},
    {"AppNoConfirmation", identity(SOFTWARE_DUE, V2, {"confirmation=3:none"}),
     {"ErrorCode_13\n", "ErrorCode_16\n", UPDATA2}, {}, {}, {}, "AAFFEE", End::HALTED,
     "spi=identical app=incomplete boot=absent", PHASE1_SECONDS + 60},
    {"BootEraseEchoMissing", identity(SOFTWARE_CURRENT, V2, {"boot-erase-echo=missing"}),
     {"ErrorCode_13\n", "ErrorCode_10\n", UPDATA3}, {}, {}, {}, "F3D1EE", End::HALTED,
     "spi=absent app=absent boot=incomplete", LIMIT_60S},
    {"BootV2GoOnMissing", identity(SOFTWARE_CURRENT, V2, {"go-on-missing=2"}), {"ErrorCode_13\n", UPDATA3},
     {}, {}, {NOTICE, "ErrorCode_18"}, "AAEE", End::HALTED, "spi=absent app=absent boot=incomplete", LIMIT_60S},
    {"BootDeviceSumMissing", identity(SOFTWARE_CURRENT, V2, {"boot-sum-missing=1"}),
     {"ErrorCode_13\n", UPDATA3}, {}, {}, {NOTICE}, "CCEE", End::HALTED, "spi=absent app=absent", LIMIT_60S},
};

// Empty because rows share no state: GoogleTest builds a fresh instance for each one.
class FaultMatrixLimitTest : public ::testing::TestWithParam<Row> {};

// The row carries all the differences, so a new fault needs a table entry, not another body.
TEST_P(FaultMatrixLimitTest, RunEndsInItsFailurePath) { checkFaultRow(GetParam()); }

// rowName supplies each test's suffix, which GoogleTest requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(DeviceFault, FaultMatrixLimitTest, ::testing::ValuesIn(PROTOCOL_LIMIT_ROWS), rowName);

}  // namespace

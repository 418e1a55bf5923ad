// The fault matrix's rows that end within seconds of their fault (see
// harness/fault_matrix.h for what each row checks).
#include <gtest/gtest.h>

#include "harness/fault_matrix.h"

namespace {

const Row DEVICE_FAULT_ROWS[] = {
    // Identification.
    {"DeviceFault", {"--status", "DD"}, {"ErrorCode_1\n"}, {}, {}, {"Current ZR48 version"},
     "3C00FFA7", End::HALTED, "spi=absent app=absent boot=absent", SHORT},
    // Authentication: the run ends without an update, exit code 1.
    {"ChallengeNak", identity(SOFTWARE_CURRENT, V2, {"challenge-nak"}), {"Updated 0%\n", "ErrorCode_12\n"},
     {"Error!!!!"}, {}, {"Phase-3"}, "78", End::EXITED_1, "spi=absent app=absent boot=absent", SHORT},
    {"ResponseEchoWrong", identity(SOFTWARE_CURRENT, V2, {"response-echo=4"}), {"ErrorCode_12\n"},
     {"Legalize Error!!!!!\n"}, {}, {"Phase-3"}, "{response}", End::EXITED_1,
     "spi=absent app=absent boot=absent", SHORT},
    {"VerdictNak", identity(SOFTWARE_CURRENT, V2, {"verdict-nak"}), {"ErrorCode_12\n"},
     {"Legalize Error!!!!!\n"}, {}, {"Phase-3"}, "{response}", End::EXITED_1,
     "spi=absent app=absent boot=absent", SHORT},
    {"PrecheckEchoWrong", identity(SOFTWARE_DUE, V2, {"precheck-echo=2"}), {"Phase-2\n"}, {"Error3!!!!!\n"}, {},
     {UPDATA2}, "F2{precheck}", End::HALTED, "spi=identical app=incomplete boot=absent", PHASE1_SECONDS},

    // Phase-1, SPI resource.
    {"SpiEraseEchoWrong", identity(SOFTWARE_DUE, V1, {"spi-erase-echo=wrong"}), {"ErrorCode_5\n", UPDATA1}, {}, {},
     {"ErrorCode_13"}, "F1F1EE", End::HALTED, "spi=incomplete app=absent boot=absent", SHORT},
    {"SegmentEchoWrong", identity(SOFTWARE_DUE, V2, {"segment-echo=1"}), {"ErrorCode_6\n", UPDATA1}, {}, {}, {},
     "B1EEEE", End::HALTED, "spi=incomplete app=absent boot=absent", SHORT},
    // Rejected blocks are sent again and the phase completes; the pre-check
    // fault then ends the run.
    {"SpiV1ChecksumWrongGoesOn", identity(SOFTWARE_DUE, V1, {"reject=1:3:2", "precheck-echo=0"}),
     {"ErrorCode_15\n", "Phase-2\n"}, {"Error3!!!!!\n"}, {{"ErrorCode_15\n", 2}}, {"ErrorCode_18", UPDATA1},
     "F2{precheck}", End::HALTED, "spi=identical app=incomplete boot=absent", PHASE1_SECONDS},
    {"SpiV2ChecksumWrongGoesOn", identity(SOFTWARE_DUE, V2, {"reject=1:3:4", "precheck-echo=0"}),
     {"tempCks=", "ErrorCode_15\n", "Phase-2\n"}, {"Error3!!!!!\n"}, {{"ErrorCode_15\n", 4}, {"tempCks=", 4}},
     {"ErrorCode_18", UPDATA1}, "F2{precheck}", End::HALTED, "spi=identical app=incomplete boot=absent",
     PHASE1_SECONDS},
    // Ten rejections are resent; the eleventh gives up without SPI_END.
    {"SpiV2ChecksumWrongTenBefore", identity(SOFTWARE_DUE, V2, {"reject=1:2:11"}),
     {"ErrorCode_18,", UPDATA1}, {}, {{"ErrorCode_15\n", 10}}, {"Phase-2"}, "EE", End::HALTED,
     "spi=incomplete app=absent boot=absent", PHASE1_SECONDS},
    {"SpiEndEchoWrong", identity(SOFTWARE_DUE, V2, {"spi-end-echo"}), {"ErrorCode_4\n", UPDATA1}, {}, {},
     {"Phase-2"}, "B2EEEE", End::HALTED, "app=absent boot=absent", PHASE1_SECONDS},

    // Phase-2, application (after a whole Phase-1).
    {"AppChecksumWrongGoesOn", identity(SOFTWARE_DUE, V2, {"reject=2:3:2", "boot-erase-echo=wrong"}),
     {"ErrorCode_15,", "Phase-3\n", "ErrorCode_10\n", UPDATA3}, {}, {{"ErrorCode_15,", 2}}, {UPDATA2},
     "F3D1EE", End::HALTED, "spi=identical app=identical boot=incomplete", PHASE1_SECONDS + 10},
    {"AppConfirmationNotAck", identity(SOFTWARE_DUE, V2, {"confirmation=3:EE"}), {"ErrorCode_16\n", UPDATA2},
     {}, {}, {"ErrorCode_13"}, "AAEEEE", End::HALTED, "spi=identical app=incomplete boot=absent",
     PHASE1_SECONDS},

    // Phase-3, bootloader (Phases 1 and 2 skipped).
    {"BootEraseEchoWrong", identity(SOFTWARE_CURRENT, V1, {"boot-erase-echo=wrong"}), {"ErrorCode_10\n", UPDATA3},
     {}, {}, {"ErrorCode_13"}, "F3D1EE", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
    {"BootChecksumWrongGoesOn", identity(SOFTWARE_CURRENT, V2, {"reject=3:5:3"}), {"ErrorCode_17\n", NOTICE}, {},
     {{"ErrorCode_17\n", 3}}, {"ErrorCode_18", UPDATA3}, "CCFD", End::WAITING_FOR_DEVICE,
     "spi=absent app=absent boot=identical", SHORT},
    // The eleventh rejection of the phase gets GIVE_UP.
    {"BootChecksumWrongTenBefore", identity(SOFTWARE_CURRENT, V1, {"reject=3:2:11"}), {"ErrorCode_18,", UPDATA3},
     {}, {{"ErrorCode_17\n", 10}}, {NOTICE}, "EAEE", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
    {"BootV2ChecksumByteMissing", identity(SOFTWARE_CURRENT, V2, {"checksum-missing=3:2"}),
     {"ErrorCode_13\n", "ErrorCode_18,", UPDATA3}, {}, {{"ErrorCode_17\n", 0}}, {NOTICE}, "EAEE", End::HALTED,
     "spi=absent app=absent boot=incomplete", SHORT + 5},
    // The device's sum: no message of its own, only the phase's error line.
    {"BootDeviceSumWrong", identity(SOFTWARE_CURRENT, V2, {"boot-sum-wrong"}), {UPDATA3}, {}, {},
     {NOTICE, "ErrorCode_13", "ErrorCode_18"}, "CCEE", End::HALTED, "spi=absent app=absent", SHORT},
};

// Host bytes before the cable is pulled (the updater's bytes as the device
// counts them): 1 probe; 2-6 device check; 7 answer; 8-36 authentication;
// then the phases.
const Row PULLED_CABLE_ROWS[] = {
    // The port vanishes under the search: the next passes cannot open it.
    {"DuringSearch", {"--fault", "close-after=1"}, {"No search to ZR48!!", "4.Reboot the ZR48"}, {}, {}, {"ZR48 S/N"},
     "", End::HALTED, "spi=absent app=absent boot=absent", SHORT, true},
    // Missing identification bytes read as 0xFF: a version beyond the
    // package, so nothing is due; the run ends.
    {"DuringIdentification", {"--fault", "close-after=6"}, {"ErrorCode_13\n", "Press any key"}, {}, {},
     {"Phase-1"}, "", End::EXITED_0, "spi=absent app=absent boot=absent", SHORT},
    {"DuringAuthentication", identity(SOFTWARE_CURRENT, V2, {"close-after=25"}),
     {"ErrorCode_14,", "ErrorCode_13\n", "ErrorCode_12\n"}, {"Error!!!!"}, {}, {"Phase-3"}, "", End::EXITED_1,
     "spi=absent app=absent boot=absent", SHORT},
    {"DuringSpiBlocks", identity(SOFTWARE_DUE, V2, {"close-after=2000"}), {"ErrorCode_13\n", UPDATA1}, {}, {},
     {"Phase-2"}, "", End::HALTED, "spi=incomplete app=absent boot=absent", PHASE1_SECONDS + 10},
    {"DuringSpiBlocksV1", identity(SOFTWARE_DUE, V1, {"close-after=2000"}), {"ErrorCode_13\n", UPDATA1}, {}, {},
     {"Phase-2"}, "", End::HALTED, "spi=incomplete app=absent boot=absent", PHASE1_SECONDS + 10},
    // Phase-1 ends at host byte 1,490,969 (F2 and the pre-check follow).
    {"DuringAppBlocks", identity(SOFTWARE_DUE, V2, {"close-after=1491849"}), {"Phase-2\n", UPDATA2}, {}, {},
     {"Phase-3"}, "", End::HALTED, "spi=identical app=incomplete boot=absent", PHASE1_SECONDS + 10},
    {"DuringBootErase", identity(SOFTWARE_CURRENT, V2, {"close-after=40"}), {"ErrorCode_10\n", UPDATA3}, {}, {},
     {NOTICE}, "", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
    {"DuringBootBlocks", identity(SOFTWARE_CURRENT, V2, {"close-after=900"}), {"ErrorCode_13\n", UPDATA3}, {}, {},
     {NOTICE}, "", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
    {"DuringBootBlocksV1", identity(SOFTWARE_CURRENT, V1, {"close-after=900"}), {"ErrorCode_13\n", UPDATA3}, {},
     {}, {NOTICE}, "", End::HALTED, "spi=absent app=absent boot=incomplete", SHORT},
};

class FaultMatrixTest : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrixTest, RunEndsInItsFailurePath) { checkFaultRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(DeviceFault, FaultMatrixTest, ::testing::ValuesIn(DEVICE_FAULT_ROWS), rowName);
INSTANTIATE_TEST_SUITE_P(PulledCable, FaultMatrixTest, ::testing::ValuesIn(PULLED_CABLE_ROWS), rowName);

}  // namespace

// The percentage lines across the phases, with the single-precision arithmetic
// that decides which checkpoints print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/output.h"
#include "dialogue/confirmation.h"
#include "flash/progress.h"
#include "package/firmware_package.h"
#include "support/run_state.h"

namespace {

// Replays the checkpoints that the update's three transfers reach and reads back the percentage
// lines they print. The console sink appends its text to one shared string, and shownPercents
// turns that string into numbers. The other shared state is the global progress meter: a
// checkpoint reads its total, base offset and step, and the last value shown decides whether the
// next line prints. A test therefore sets the meter first, calls the checkpoint, then compares the
// captured text. The string has to be emptied between cases, or earlier lines would be counted
// again.
std::string captured;
void capture(const char* text, size_t length) { captured.append(text, length); }

// The numbers of the "Updated N%" / "Updata N%" lines captured, in order.
std::vector<int> shownPercents() {
    // The number starts after a line's first space and stoi stops at the percent sign, so "Updated
    // 6%\nUpdata 12%\n" gives {6, 12}. The jump to the newline skips the rest of the line. If the
    // last line has no newline, the position becomes npos and the next find ends the loop.
    std::vector<int> percents;
    size_t at = 0;
    while ((at = captured.find(' ', at)) != std::string::npos) {
        percents.push_back(std::stoi(captured.substr(at + 1)));
        at = captured.find('\n', at);
    }
    return percents;
}

// The checkpoints exactly as the three transfers reach them with this package.
void spiPhaseCheckpoints() {
    // The position starts again at 0 in each of these segments and the base offset does not move
    // between them, so they do not add up in the percentage. Position 0 is a checkpoint here.
    for (int s = 0; s < SPI_RESOURCE_SEGMENT; ++s) {
        for (int32_t j = 0; j < firmwarePackage.spiImage.segments[s].length; ++j) {
            if (j % 9216 == 0) progressCheckpoint(j, ProgressForm::Integer, "Updata %d%\n");
        }
    }
    int32_t length = firmwarePackage.spiImage.segments[SPI_RESOURCE_SEGMENT].length;
    // The last segment goes in blocks of 256 bytes and reports after a block, so its first
    // checkpoint is at 9216, the 36th block. A tail shorter than 256 bytes reaches none.
    for (int32_t position = 256; position <= length; position += 256) {
        if (position % 9216 == 0) progressCheckpoint(position, ProgressForm::Integer, "Updated %d%\n");
    }
}

void applicationPhaseCheckpoints() {
    // The division drops a partial last block, and the block number is turned back into bytes
    // because the checkpoint counts bytes.
    for (int32_t block = 1; block <= firmwarePackage.appImage.length / 256; ++block) {
        progressCheckpoint(block * 256, ProgressForm::Integer, "Updated %d%\n");
    }
}

void bootloaderPhaseCheckpoints() {
    for (int32_t position = 256; position <= firmwarePackage.bootloaderImage.length; position += 256) {
        // 4096 is 16 blocks, so an image of 37888 bytes has nine checkpoints, the last at 36864.
        if (position % 4096 == 0) progressCheckpoint(position, ProgressForm::Fractional, "Updated %0.0f%\n");
    }
}

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetRunState();
        captured.clear();
        setConsoleSink(capture);
        progressMeter.step = PROGRESS_STEP;
    }
    void TearDown() override { resetRunState(); }

    // What the driver does around the phases.
    void phaseLines(bool software, bool bootloader, std::vector<int> perPhase[3]) {
        updatePlan.updateSoftware = software;
        updatePlan.updateBootloader = bootloader;
        progressMeter.baseOffset = 0;
        progressMeter.lastShownPercent = 0;
        // The total depends on the two update flags, so they must be set before this call.
        computeProgressTotal();
        if (software) {
            spiPhaseCheckpoints();
            perPhase[0] = shownPercents();
            // Emptying the text gives each phase its own list, while the meter's last shown
            // percentage carries on into the next phase.
            captured.clear();
            // Added after the phase, because the next phase counts its positions from 0 again. It
            // is the last segment's length alone, not that of the whole SPI image.
            progressMeter.baseOffset += float(firmwarePackage.spiImage.segments[SPI_RESOURCE_SEGMENT].length);
            applicationPhaseCheckpoints();
            perPhase[1] = shownPercents();
            captured.clear();
            progressMeter.baseOffset += float(firmwarePackage.appImage.length);
        }
        if (bootloader) {
            bootloaderPhaseCheckpoints();
            perPhase[2] = shownPercents();
        }
    }

    // A meter with a round total, for the edge cases.
    void meterOf(float total, float lastShown) {
        progressMeter.totalBytes = total;
        progressMeter.baseOffset = 0;
        progressMeter.lastShownPercent = lastShown;
    }
};

TEST_F(ProgressTest, TotalsOfThePackage) {
    struct Case {
        bool software, bootloader;
        float total;
    } cases[] = {
        {true, true, 1938688.0f},
        {true, false, 1900800.0f},
        {false, true, 37888.0f},
        {false, false, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        updatePlan.updateSoftware = c.software;
        updatePlan.updateBootloader = c.bootloader;
        computeProgressTotal();
        // Exact comparison works because these totals are whole numbers below 2^24, which a float
        // holds without rounding: 1900800 + 37888 = 1938688.
        EXPECT_EQ(progressMeter.totalBytes, c.total);
    }
}

// The total decides in which phase a line falls. 78% is 1482624 bytes of the software total, still
// within the SPI phase, but about 1512177 of the full total, which the application phase reaches.
// In a full update the bootloader phase prints nothing: a rise of more than 5 above 96 would pass
// 100.
TEST_F(ProgressTest, LinesOfEachKindOfUpdate) {
    using V = std::vector<int>;
    struct Case {
        const char* name;
        bool software, bootloader;
        V spi, app, boot;
    } cases[] = {
        {"full", true, true, V{6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72}, V{78, 84, 90, 96}, V{}},
        {"software", true, false, V{6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78}, V{84, 90, 96}, V{}},
        {"bootloader", false, true, V{}, V{}, V{11, 22, 32, 43, 54, 65, 76, 86, 97}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProgressState();
        progressMeter.step = PROGRESS_STEP;
        captured.clear();
        V perPhase[3];
        phaseLines(c.software, c.bootloader, perPhase);
        EXPECT_EQ(perPhase[0], c.spi);
        EXPECT_EQ(perPhase[1], c.app);
        EXPECT_EQ(perPhase[2], c.boot);
    }
}

TEST_F(ProgressTest, LineFormats) {
    meterOf(37888.0f, 0);
    progressCheckpoint(4096, ProgressForm::Fractional, "Updated %0.0f%\n");
    EXPECT_EQ(captured, "Updated 11%\n");
    // The line shows the rounded 11, but the meter keeps 4096 / 37888 as 10.81.
    EXPECT_FLOAT_EQ(progressMeter.lastShownPercent, 10.810810f);

    captured.clear();
    meterOf(1000.0f, 0);
    progressCheckpoint(250, ProgressForm::Integer, "Updated %d%\n");
    EXPECT_EQ(captured, "Updated 25%\n");
}

TEST_F(ProgressTest, PrintsOnlyARiseOfMoreThanTheStep) {
    struct Case {
        int32_t bytesDone;
        float lastShown;
        const char* shown;
    } cases[] = {
        {14, 9, ""},                 // exactly 5 above
        {15, 9, "Updated 15%\n"},    // 6 above
        {9, 9, ""},
        {6, -1, "Updated 5%\n"},     // 0.06 in single precision lies below 0.06
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesDone);
        captured.clear();
        meterOf(100.0f, c.lastShown);
        progressCheckpoint(c.bytesDone, ProgressForm::Integer, "Updated %d%\n");
        EXPECT_EQ(captured, c.shown);
    }
}

TEST_F(ProgressTest, IntegerFormCountsTheBaseOffset) {
    meterOf(1000.0f, 0);
    progressMeter.baseOffset = 500.0f;
    // No bytes of this phase are done, yet the 500 before it make half of the total of 1000.
    progressCheckpoint(0, ProgressForm::Integer, "Updata %d%\n");
    EXPECT_EQ(captured, "Updata 50%\n");
    EXPECT_EQ(progressMeter.lastShownPercent, 50.0f);
}

TEST_F(ProgressTest, FractionalFormComparesTheUnroundedLastValue) {
    meterOf(10000.0f, 0);
    progressCheckpoint(1081, ProgressForm::Fractional, "Updated %0.0f%\n");
    // The cases below measure from the 10.81 this line leaves behind, so the test stops here if it
    // was not printed.
    ASSERT_EQ(captured, "Updated 11%\n");
    struct Case {
        int32_t bytesDone;
        const char* shown;
    } cases[] = {
        {1570, ""},                   // 4.89 above 10.81
        {1590, "Updated 16%\n"},      // 5.09 above 10.81, though only 4.9 above 11
    };
    // The meter is not set again between cases. The 1570 case must print nothing and come first,
    // so that 1590 is still measured from 10.81.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesDone);
        captured.clear();
        progressCheckpoint(c.bytesDone, ProgressForm::Fractional, "Updated %0.0f%\n");
        EXPECT_EQ(captured, c.shown);
    }
}

TEST_F(ProgressTest, FractionalLineRoundsAHalfToEven) {
    struct Case {
        int32_t bytesDone;
        const char* shown;
    } cases[] = {
        {125, "Updated 12%\n"},
        {135, "Updated 14%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesDone);
        captured.clear();
        meterOf(1000.0f, 0);
        progressCheckpoint(c.bytesDone, ProgressForm::Fractional, "Updated %0.0f%\n");
        EXPECT_EQ(captured, c.shown);
    }
}

// A plain division by this total would give infinity, a rise larger than the step, so both forms
// are tried.
TEST_F(ProgressTest, NoTotalNoLine) {
    meterOf(0.0f, 0);
    progressCheckpoint(256, ProgressForm::Integer, "Updated %d%\n");
    progressCheckpoint(4096, ProgressForm::Fractional, "Updated %0.0f%\n");
    EXPECT_EQ(captured, "");
}

}  // namespace

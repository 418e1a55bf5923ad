#include "flash/progress.h"

#include "console/output.h"
#include "dialogue/confirmation.h"
#include "package/firmware_package.h"

ProgressMeter progressMeter = {};

namespace {

// Every intermediate goes through a float store: excess precision (x87) would
// move a checkpoint across a whole percentage and change the lines shown.
float storedFloat(float value) {
    volatile float stored = value;
    return stored;
}

float bytesFraction(int32_t bytesDone) {
    float x = storedFloat(float(bytesDone));
    x = storedFloat(x + progressMeter.baseOffset);
    return storedFloat(x / progressMeter.totalBytes);
}

void integerCheckpoint(int32_t bytesDone, const char* format) {
    // The product is taken in double, not rounded to float: 0.06f gives 5.
    int percent = int(double(bytesFraction(bytesDone)) * 100.0);
    float rise = storedFloat(float(percent) - progressMeter.lastShownPercent);
    if (!(rise > progressMeter.step)) return;
    reportFormatted(format, percent);
    progressMeter.lastShownPercent = float(percent);
}

void fractionalCheckpoint(int32_t bytesDone, const char* format) {
    float percent = storedFloat(bytesFraction(bytesDone) * 100.0f);
    float rise = storedFloat(percent - progressMeter.lastShownPercent);
    if (!(rise > progressMeter.step)) return;
    reportFormatted(format, double(percent));
    progressMeter.lastShownPercent = percent;
}

}  // namespace

void computeProgressTotal() {
    float total = 0;
    if (updatePlan.updateSoftware) {
        total = storedFloat(total + float(firmwarePackage.spiImage.segments[SPI_RESOURCE_SEGMENT].length));
        total = storedFloat(total + float(firmwarePackage.appImage.length));
    }
    if (updatePlan.updateBootloader) total = storedFloat(total + float(firmwarePackage.bootloaderImage.length));
    progressMeter.totalBytes = total;
}

void progressCheckpoint(int32_t bytesDone, ProgressForm form, const char* format) {
    // Without a total (no phase due) there is no percentage to show.
    if (!(progressMeter.totalBytes > 0)) return;
    if (form == ProgressForm::Integer) integerCheckpoint(bytesDone, format);
    else fractionalCheckpoint(bytesDone, format);
}

void resetProgressState() { progressMeter = {}; }

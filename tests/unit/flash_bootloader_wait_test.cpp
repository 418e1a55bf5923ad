// The wait after Phase-3 while the device writes its new bootloader, on a virtual clock.
#include <gtest/gtest.h>

#include "flash/bootloader_transfer.h"
#include "link_virtual_port.h"
#include "package/firmware_package.h"

namespace {

class BootloaderWaitTest : public VirtualLinkTest {};

TEST_F(BootloaderWaitTest, BootloaderWaitFollowsTheImageLength) {
    EXPECT_NEAR(bootloaderFinishMilliseconds(37888), 86304.72, 0.01);
    EXPECT_DOUBLE_EQ(bootloaderFinishMilliseconds(466), 6000.0);
    // The division is not cut to whole seconds.
    EXPECT_GT(bootloaderFinishMilliseconds(467), 6000.0);

    link.now = 0xFFFFFFFFu - 100;
    uint32_t start = link.now;
    waitForBootloaderFinish();
    double limit = bootloaderFinishMilliseconds(firmwarePackage.bootloaderImage.length);
    uint32_t elapsed = link.now - start;
    EXPECT_GT(double(elapsed), limit);
    EXPECT_LE(double(elapsed - 1), limit);
}

}  // namespace

// The updater asks the serial driver for low latency once the device is
// found, keeping the driver's other flags. A pseudo-terminal has no such
// setting, so the request is seen through a stand-in for a USB serial
// adapter's driver loaded into the updater.
#include <linux/serial.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "e2e/expected/run_texts.h"
#include "harness/process.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

// As the stand-in driver reports them before any change.
constexpr unsigned DRIVER_FLAGS = ASYNC_SKIP_TEST | ASYNC_BOOT_AUTOCONF;

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

TEST(LowLatencyTest, FoundPortIsSetToLowLatencyForTheTransfer) {
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, deviceWithVersions("3.1", "1.4"), dir.path()));
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(sim.ptyPath.c_str(), resolved), nullptr);
    const std::string port = resolved;
    const std::string requests = dir.path() + "/driver-requests.txt";

    ProcessOptions options;
    options.environment = {{"ZR48_PORTS", sim.ptyPath},
                           {"LD_PRELOAD", ZR48_SERIAL_SHIM},
                           {"ZR48_SERIAL_SHIM_LOG", requests},
                           // The sanitizer build wants its runtime loaded first.
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    options.workingDirectory = dir.path();
    ChildProcess updater = startProcess(ZR48_UPDATE_BIN, options);
    writeInput(updater, "Nk");
    closeInput(updater);
    EXPECT_TRUE(waitForExit(updater, 20000)) << updater.output;
    EXPECT_EQ(updater.exitCode, 0);
    EXPECT_NE(updater.output.find(expected::PRESS_ANY_KEY), std::string::npos) << updater.output;
    finishSim(sim);

    // Asked once, after the search found the device; the other flags kept.
    EXPECT_EQ(readWholeFile(requests),
              "get " + port + "\nset " + port + " " + hex(DRIVER_FLAGS | ASYNC_LOW_LATENCY) + "\n");
    EXPECT_TRUE(noChildLeft());
}

}  // namespace

// A run of the real updater against zr48-sim in which the port refuses one
// of the bytes that the driver sends between the phases (through the stand-in
// serial driver, ZR48_SERIAL_SHIM_REFUSE_WRITE). The run goes on as it always
// has, with the same screen and log; the phase whose byte did not reach the
// device is failed in the report, and --batch exits with 5. Linux only; for
// the test programs that know the updater and the stand-in driver.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/json_check.h"
#include "harness/process.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

struct RefusedByteRow {
    const char* name;
    std::vector<std::string> device;   // the simulator's options
    const char* refusedWrite;          // HH:N, the N-th one-byte write of HH
    std::string logged;                // Log.txt, as the run without options writes it
    const char* phaseBytes;            // the phase, skip and closing bytes the device received
    std::vector<const char*> phases;   // the status of Phase-1 to Phase-3 in the report
    int timeoutMs;
};

inline void PrintTo(const RefusedByteRow& row, std::ostream* out) { *out << row.name; }

inline void checkRefusedByteRow(const RefusedByteRow& row) {
    TempDir dir;
    SimProcess sim;
    // A fixed challenge: a random one may hold the refused byte, which would
    // then be refused in the authentication instead of where the row says.
    std::vector<std::string> device = {"--challenge", "0123456789ABCDEF0123456789ABCDEF"};
    device.insert(device.end(), row.device.begin(), row.device.end());
    ASSERT_TRUE(startSim(sim, device, dir.path()));
    ProcessOptions options;
    options.arguments = {"--batch", "--yes", "--port", sim.ptyPath, "--log", "run.log", "--report", "run.json"};
    options.environment = {{"LD_PRELOAD", ZR48_SERIAL_SHIM},
                           {"ZR48_SERIAL_SHIM_REFUSE_WRITE", row.refusedWrite},
                           // The sanitizer build wants its runtime loaded first.
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    options.workingDirectory = dir.path();
    options.stderrPath = dir.path() + "/stderr.txt";
    ChildProcess updater = startProcess(ZR48_UPDATE_BIN, options);
    closeInput(updater);
    const bool exited = waitForExit(updater, row.timeoutMs);
    if (!exited) killProcess(updater);
    const std::string simReport = finishSim(sim);
    ASSERT_TRUE(exited) << updater.output;

    EXPECT_EQ(updater.exitCode, 5);
    EXPECT_EQ(readWholeFile(dir.path() + "/run.log"), row.logged);
    // On the screen the transport's console-only line stands before its logged one.
    std::string shown = row.logged;
    shown.insert(shown.find("ErrorCode_14,"), "SendCommand:: WriteFile error\n");
    EXPECT_EQ(updater.output, shown);
    EXPECT_EQ(readWholeFile(dir.path() + "/stderr.txt"), "");

    const std::string report = readWholeFile(dir.path() + "/run.json");
    std::string error;
    EXPECT_TRUE(isStrictAsciiJson(report, error)) << error << "\n" << report;
    EXPECT_EQ(jsonField(report, "exitCode"), "5");
    EXPECT_EQ(jsonField(report, "halted"), "false");
    for (int step = 0; step < 4; ++step)
        EXPECT_EQ(jsonField(report, "steps." + std::to_string(step) + ".status"), "ok") << report;
    for (size_t phase = 0; phase < row.phases.size(); ++phase) {
        const std::string step = "steps." + std::to_string(4 + phase);
        EXPECT_EQ(jsonField(report, step + ".status"), row.phases[phase]) << report;
        if (std::string(row.phases[phase]) != "failed") continue;
        EXPECT_NE(jsonField(report, step + ".errors").find("ErrorCode_14,"), std::string::npos) << report;
    }
    EXPECT_EQ(jsonField(simReport, "phaseBytes"), row.phaseBytes) << simReport;
    EXPECT_TRUE(noChildLeft());
}

// The fault matrix: the real updater against zr48-sim over a pseudo-terminal,
// one device fault (or a pulled cable) per row, and how each run must end:
// its error lines on the console and in Log.txt, the last bytes the device
// received, halt or exit, the time it took, and the simulator's verdict that
// no image was closed as done when it was not.
//
// Identities keep the phase under test early: software newer than the
// package skips Phases 1 and 2; a fault after a phase that must go on
// (a rejected block) ends the run soon after with a fast fault of the next
// step. The rows that sit out a protocol limit of half a minute or more are
// in tests/slow/.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

enum class End {
    HALTED,               // error shown, process idle, port open
    EXITED_0,             // run ended normally
    EXITED_1,             // authentication failed
    WAITING_FOR_DEVICE,   // Phase-3 done, the device installs its bootloader
};

struct Count {
    const char* text;
    int times;
};

struct Row {
    const char* name;
    std::vector<std::string> simOptions;
    // In this order on the console; each also in Log.txt.
    std::vector<const char*> logged;
    // On the console only, never in Log.txt.
    std::vector<const char*> consoleOnly;
    // How often a logged line appears, where it repeats.
    std::vector<Count> counts;
    // Lines that must not appear anywhere.
    std::vector<const char*> absent;
    // The last bytes the device received, hex; "{response}" and "{precheck}"
    // stand for what the simulator reports it received there. "" skips.
    std::string lastHostBytes;
    End end;
    // The images as the simulator's verdict line shows them.
    const char* images;
    // Seconds from start until the last expected line: the protocol's fixed
    // waits and time limits, plus slack for a loaded machine.
    int boundSeconds;
    // The port is a stable name that goes before the simulator's terminal
    // does: a search that goes on after the cable is pulled must not find a
    // new terminal that the system gave the same number.
    bool portVanishes = false;
};

inline const std::vector<std::string> SOFTWARE_CURRENT = {"--software", "3.3"};   // newer than the package
inline const std::vector<std::string> SOFTWARE_DUE = {"--software", "3.1"};

// The simulator's options for a device of this software and bootloader with these faults.
std::vector<std::string> identity(const std::vector<std::string>& software, const char* bootloader,
                                  std::vector<std::string> faults);

inline const char* const V1 = "1.2";
inline const char* const V2 = "1.3";
inline const char* const UPDATA1 = ",Updata1 Error";
inline const char* const UPDATA2 = ",Updata2 Error";
inline const char* const UPDATA3 = ",Updata3 Error";
inline const char* const NOTICE = "After completion,press any key to close the upgrade software.";
// Phase-1: header waits of 24 s; Phase-2 starts after it.
inline constexpr int PHASE1_SECONDS = 40;
inline constexpr int SHORT = 20;
inline constexpr int LIMIT_60S = 75;

void PrintTo(const Row& row, std::ostream* out);
std::string rowName(const ::testing::TestParamInfo<Row>& info);
// Runs the row's update and checks every expectation of the row.
void checkFaultRow(const Row& row);

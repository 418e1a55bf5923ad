// Command-line options of zr48-sim: the identity it plays, the wire it
// emulates and the faults it injects.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class EchoFault { NONE, WRONG, MISSING };
// What a unit comes back with after it installed a bootloader it took whole.
enum class InstallFault { NONE, OLD, ERASED };

// A fault at one block of one phase (phase 1, 2 or 3; blocks counted from 1).
struct BlockFault {
    int phase = 0;
    uint32_t block = 0;
    uint32_t count = 1;  // rejections, or checksum bytes left out
};

struct FaultOptions {
    uint32_t badProbes = 0;           // probes answered 55 AA 98
    bool challengeNak = false;        // NAK instead of the go-ahead
    int responseEcho = -1;            // response byte echoed wrongly (0..9)
    bool verdictNak = false;          // refuse a correct response
    int precheckEcho = -1;            // pre-check byte echoed wrongly (0..4)
    EchoFault spiErase = EchoFault::NONE;
    EchoFault bootErase = EchoFault::NONE;
    int segmentEcho = -1;             // segment whose SEGMENT_BEGIN echo is wrong
    bool spiEndEcho = false;          // wrong SPI_END echo
    std::vector<BlockFault> rejects;  // wrong checksums
    std::vector<BlockFault> missingChecksums;
    uint32_t continuationMissing = 0;  // Phase-1 variant 2, block number
    uint32_t goOnMissing = 0;          // Phase-3 variant 2, block number
    uint32_t confirmationBlock = 0;    // Phase-2 block with a different confirmation
    int confirmationValue = -1;        // -1: none sent at all
    bool bootSumWrong = false;
    uint32_t bootSumMissing = 0;       // trailing sum bytes left out
    long long silentAfter = -1;        // host bytes after which nothing is sent
    long long closeAfter = -1;         // host bytes after which the cable is pulled
    bool deviceFault = false;          // the device check ends with DEVICE_FAULT
    InstallFault bootInstall = InstallFault::NONE;  // the install of an accepted bootloader fails
    bool goneAfterUpdate = false;      // after an accepted Phase-3 the unit never answers again
};

struct SimOptions {
    std::string portFile;
    std::string reportFile;
    std::string transcriptFile;

    uint32_t serialNumber = 0x48A0175C;
    uint8_t serialPrefix[2] = {0x5A, 0xA5};  // the two serial bytes the host drops
    uint32_t softwareMajor = 3, softwareMinor = 1;
    uint32_t bootloaderMajor = 1, bootloaderMinor = 3;
    uint8_t checkBytes[4] = {0x3C, 0x00, 0xFF, 0xA7};
    uint8_t status = 0x00;
    bool fixedChallenge = false;
    uint8_t challenge[16] = {};
    uint32_t seed = 0;
    bool seeded = false;

    uint32_t baud = 0;          // 0: as fast as the pty
    double latencyMs = 0;       // turnaround before each reply
    uint32_t spiEraseMs = 0;
    uint32_t bootEraseMs = 0;
    uint32_t idleMs = 90000;    // host silence that ends the run
    uint32_t lingerMs = 1000;   // listening for stray bytes after the dialogue

    FaultOptions faults;

    // A unit left in its cradle: after each session it waits for the probe again.
    bool stay = false;
    // A stable name for the port, as /dev/serial/by-path gives one per USB
    // socket: a symbolic link that follows the unit's terminal.
    std::string linkPath;
    // After installing a new bootloader the unit leaves the bus for this
    // long and comes back on another terminal (0: it stays on its own).
    uint32_t reenumerateMs = 0;
    std::string reenumerateLink;  // the stable name it comes back under; "": --link
    std::string stateOut;  // the unit's state at exit
    // What each image holds (1 SPI, 2 application, 3 bootloader): "original"
    // (the unit's own), "identical" (the package's), "different" (whole, but
    // not the package's bytes) or "incomplete" (erased or partly written).
    std::string heldImage[4] = {"", "original", "original", "original"};

    // A fault schedule drawn from a seed (implies stay).
    bool chaos = false;
    uint64_t chaosSeed = 0;
    std::string chaosProfile = "all";
    bool chaosPlanOnly = false;  // print the schedule and end
};

// "3.1", "0xFFFFFF.0xFF" or "blank".
bool parseVersion(const std::string& text, uint32_t& major, uint32_t& minor);
// One --fault NAME[=ARG] into `faults`; false when it is none.
bool parseFault(const std::string& text, FaultOptions& faults);
// Parses argv; on error prints why and returns false.
bool parseOptions(int argc, char** argv, SimOptions& options);
void printUsage();

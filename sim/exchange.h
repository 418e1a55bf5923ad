// Pieces shared by the device's exchanges: the run's options and key, and
// the shapes that repeat on the wire.
#pragma once
#include <cstdint>
#include <vector>

#include "keying.h"
#include "options.h"

struct DeviceRun {
    const SimOptions* options = nullptr;
    DeviceKey key = {};
    std::vector<BlockFault> rejectsLeft;  // wrong checksums still to send
};

extern DeviceRun device;

// How a phase's own dialogue ended.
enum class PhaseNext {
    CONTINUE,      // a step inside the phase went well; go on
    READ_CLOSING,  // the driver's closing byte comes next
    HAVE_CLOSING,  // it has already been read
    STOP,          // the line ended, or the host is expected to fall silent
};

struct PhaseResult {
    PhaseNext next;
    int closing;
};

inline PhaseResult readClosing() { return {PhaseNext::READ_CLOSING, -1}; }
inline PhaseResult haveClosing(int value) { return {PhaseNext::HAVE_CLOSING, value}; }
inline PhaseResult carryOn() { return {PhaseNext::CONTINUE, -1}; }
inline PhaseResult stop() { return {PhaseNext::STOP, -1}; }

// Next host byte within the idle limit, -1 when the line has ended.
int hostByte();
// Four bytes, most significant first; false when the line ended.
bool hostWord(uint32_t& word);
// A block as the host writes it in one piece: the first byte within the
// idle limit, the rest close behind. Returns how many bytes came.
uint32_t hostBlock(uint8_t* block);
// After a failure whose host reaction is left open (a bounded wait): the
// byte or two the host sends, the last taken as the closing byte.
PhaseResult failureTail();
// A byte surely different from the one the host expects back.
inline uint8_t wrongEcho(uint8_t right) { return uint8_t(right ^ 0xFF); }
uint32_t blockSum(const uint8_t* block);

PhaseResult runSpiPhase();
PhaseResult runApplicationPhase();
PhaseResult runBootloaderPhase();

// 1 for bootloaders up to 1.2, 2 above, as the host reads the version.
int protocolVariant(uint32_t major, uint32_t minor);
// What the host will find due for this unit.
void duePlan(const SimOptions& unit, bool& software, bool& bootloader);
// The whole dialogue, from the probe to the last closing byte; with
// `probeHeard`, its probe came already.
void runDevice(const SimOptions& options, bool probeHeard);

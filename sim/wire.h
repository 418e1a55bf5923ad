// The device's end of the line: a pseudo-terminal whose far end the updater
// opens as its serial port, with optional 8N1 pacing, a reply latency, the
// transcript of every byte and the cable faults (going silent, pulling it).
#pragma once
#include <cstdint>
#include <string>

#include "line_position.h"
#include "options.h"

// Opens the pseudo-terminal; path receives the name of its far end.
bool wireOpen(const SimOptions& options, std::string& path);
// Next byte from the host, 0..255, or -1 when the host stayed quiet for
// timeoutMs or the line has ended (see wireEnded). With surviveClose a closed
// far end is waited out, as the search closes and reopens the port.
int wireReceive(uint32_t timeoutMs, bool surviveClose = false);
// As wireReceive, but a quiet host does not end the line.
int wireListen(uint32_t timeoutMs);
void wireSend(uint8_t value);
void wireSendGroup(const uint8_t* bytes, uint32_t count);
// The device busy with something (an erase) for the given time.
void wireBusy(uint32_t ms);
void wireNote(const std::string& text);
// The line open for another session, once the last one has ended; after a
// restart, once the unit has come up again.
void wireNextSession();
// After a pulled cable: the unit plugged in again after `afterMs` on a new
// pseudo-terminal, its path in `path`. False when interrupted or it cannot.
bool wireComeBack(uint32_t afterMs, std::string& path);
// The unit leaves the bus: its terminal goes, as a USB port does.
void wireLeaveBus();
// The stable name (a link to the terminal) that goes with the terminal when
// the unit leaves the bus or its cable is pulled.
void wireStableName(const std::string& link);
// Where the dialogue stands, for the chaos schedule.
void wireStage(int stage);
// The first sending (or a resend) of block `block` of the phase begins.
void wireBlock(uint32_t block);
// Host bytes that the line lost, or lost or changed, in this session: the
// line errors a UART would see.
uint32_t wireHostBytesLost();
uint32_t wireHostBytesDamaged();
// Device bytes the line lost or changed in this session.
uint32_t wireDeviceBytesDamaged();
bool wireEnded();
// Why the line ended: "port-closed", "idle", "signal", "cable-pulled",
// "silent" (the device hung on purpose), "restart" (the unit restarted).
const std::string& wireEndReason();
uint64_t wireBytesFromHost();
uint64_t wireBytesToHost();
bool wireSilenced();
void wireClose();
// Stops the wait of a receive from a signal handler.
void wireInterrupt();

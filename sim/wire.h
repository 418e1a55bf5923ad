// The device's end of the line: a pseudo-terminal whose far end the updater
// opens as its serial port, with optional 8N1 pacing, a reply latency, the
// transcript of every byte and the cable faults (going silent, pulling it).
#pragma once
#include <cstdint>
#include <string>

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
// The line open for another session, once the last one has ended.
void wireNextSession();
bool wireEnded();
// Why the line ended: "port-closed", "idle", "signal", "cable-pulled",
// "silent" (the device hung on purpose).
const std::string& wireEndReason();
uint64_t wireBytesFromHost();
uint64_t wireBytesToHost();
bool wireSilenced();
void wireClose();
// Stops the wait of a receive from a signal handler.
void wireInterrupt();

// Opening, configuring and closing the serial port of the run.
#pragma once
#include <cstdint>
#include <string>

#include "platform/platform.h"

inline constexpr uint32_t LINK_BAUD_RATE = 115200;
// "\\.\" prefix + name + terminator must fit in 20 characters.
inline constexpr size_t MAX_PORT_NAME_LENGTH = 15;
// COM1 to COM9 open by their plain names; COM10 and up need the prefix.
inline constexpr size_t DEVICE_PREFIX_FROM_LENGTH = 5;
inline constexpr uint32_t OPEN_PAUSE_STEPS = 1000000;

extern PortHandle portHandle;
extern bool portOpenFailed;

// Opens and configures one port (exclusive, 115200 8N1, searchTimeouts).
// Usable only when the handle is valid and portOpenFailed is clear.
PortHandle openPort(const std::string& name, uint32_t baudRate);
// COM10 and longer names get the device namespace prefix "\\.\"; a name
// that begins with it already is left as it is.
std::string devicePath(const std::string& name);
// False for a name too long for the prefixed path (Windows; the prefix itself
// not counted); such a port is skipped. Paths of any length are fine where no
// prefix is used.
bool portNameUsable(const std::string& name);
// transferTimeouts on portHandle; halts with "SetCommTimeouts fail: %d" when refused.
void applyTransferTimeouts();
// A short pause of `steps` empty counts.
void countPause(uint32_t steps);
// Closes portHandle (if open) and marks it invalid.
void closePort();
// The time-out profile in force on portHandle.
TimeoutProfile currentTimeoutProfile();

void resetSerialPortState();

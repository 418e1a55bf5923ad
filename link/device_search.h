// Finding the device on whichever serial port it sits.
#pragma once
#include <cstdint>

inline constexpr int SEARCH_SECONDS_PER_PORT = 5;
inline constexpr uint32_t PROBE_PAUSE_STEPS = 1000001;

// Returns only with the device's port open in portHandle; halts otherwise.
void searchDevice();
// True when the device answered the probe on portHandle; on false the port is closed.
bool probeDevice();

// Finding the device on whichever serial port it sits.
#pragma once
#include <cstdint>
#include <string>

inline constexpr int SEARCH_SECONDS_PER_PORT = 5;
inline constexpr uint32_t PROBE_PAUSE_STEPS = 1000001;
// Between passes over an empty port list: the list is read again only this
// often, instead of as fast as the processor allows; the search still ends
// within this long of the seconds clock moving on.
inline constexpr uint32_t EMPTY_LIST_PAUSE_MS = 50;

// Set once the device has answered a probe in this run. A halt of the search
// after that (its port refused the transfer settings) is no missing device.
extern bool deviceAnswered;

// Returns only with the device's port open in portHandle; halts otherwise.
void searchDevice();
// True when the device answered the probe on portHandle; on false the port is closed.
bool probeDevice();
// The device's port once more, after it has restarted: the port is opened
// again and probed until the device answers or more than `limitMs` have
// passed. True with portHandle open and configured; false with it closed.
// Nothing is shown of the tries.
bool findDeviceAgain(uint32_t limitMs);

// Told of each port the search passes over because its name is too long to
// be opened; nullptr (the default): no one is told.
void setUnusablePortHook(void (*hook)(const std::string& name));
void resetSearchState();

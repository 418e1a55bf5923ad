// The chaos schedule on the line, below the device: what becomes of a byte
// at the place the schedule names. The device learns only of the restarts
// and cuts that follow.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "chaos_plan.h"

enum class HostByteFate { DELIVER, LOST, CUT, RESTART };

// A byte from the host at `at`: delivered (perhaps changed in `value`),
// lost, or the moment of a cut or a restart (`ms`: how long the unit stays deaf).
HostByteFate chaosHostByte(const LinePosition& at, uint8_t& value, uint32_t& ms);
// A byte of the device at `at`: held back `delayMs` first, perhaps changed
// in `value`; false when the line loses it.
bool chaosDeviceByte(const LinePosition& at, uint8_t& value, uint32_t& delayMs);
// The session in which faults now fire, counted from 1.
void chaosSession(int n);
// After a pulled cable: how long until the unit comes back, 0 when it does not.
uint32_t chaosComebackMs();
// After the session: the refusals the device made in it.
void chaosRefusalsMade(const std::vector<std::string>& faultsInjected);

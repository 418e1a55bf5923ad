// The unit behind the sessions: what it reports and what its images hold,
// carried from one session to the next, and from one simulator to the next
// through a state file.
#pragma once
#include <string>

#include "options.h"

// An image the device took whole in this session and the host closed with
// PHASE_OK: the device cannot tell bytes changed on the way.
bool accepted(int phase);
// After a session: the images the device began to write and the versions it
// reports from now on.
void settleUnit(SimOptions& unit);
// The image of `phase` came whole and the host closed its phase with PHASE_OK.
bool imageAccepted(int phase);
// "3.1", or "blank" for erased flash.
std::string versionText(uint32_t major, uint32_t minor);
// The unit's state as JSON: serial number, versions, what each image holds.
std::string unitJson(const SimOptions& unit);
bool writeUnitState(const std::string& path, const SimOptions& unit);
// Takes the serial number, versions and images from a state file; false with
// the reason in `error` when it cannot.
bool readUnitState(const std::string& path, SimOptions& unit, std::string& error);

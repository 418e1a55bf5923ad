// The sessions of one unit: a dialogue from the probe to its end, once, or
// again and again while the unit stays in its cradle.
#pragma once
#include <string>
#include <vector>

#include "options.h"

// Writes the unit's port to --port-file, then prints it on standard output.
bool announcePort(const SimOptions& options, const std::string& path);
// Runs the sessions; `unit` ends as the unit stands at the end. Returns each
// recorded session's report members.
std::vector<std::string> runSessions(SimOptions& unit);

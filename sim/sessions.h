// The sessions of one unit: a dialogue from the probe to its end, once, or
// again and again while the unit stays in its cradle.
#pragma once
#include <string>
#include <vector>

#include "options.h"

// Prints the unit's port on standard output and writes it to --port-file.
bool announcePort(const SimOptions& options, const std::string& path);
// Runs the sessions; `unit` ends as the unit stands at the end. Returns each
// recorded session's report members.
std::vector<std::string> runSessions(SimOptions& unit);

// The ports the search tries, as the command line chooses them, and what
// the run learns of each try: the device's port for the report, and with
// --verbose each port tried and why it would not open or was passed over, on
// standard error.
#pragma once
#include <string>
#include <vector>

// Puts the link's port list and port opening in the platform's place:
// `ports` (when not empty) instead of the system's list, each open noted.
// `labels`, beside the ports, name their slots: the device's goes to the run record.
void watchSearchPorts(const std::vector<std::string>& ports, bool verbose,
                      const std::vector<std::string>& labels = {});

// The hint beside a port that would not open.
std::string openFailureHint(int32_t error);

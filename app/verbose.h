// The extra lines of --verbose: on standard error only, never in the log.
#pragma once
#include <string>

void verboseLine(const std::string& text);

// The text forms of the port list that are the same on every system: a list
// of names in one string, and the one-line details of a port description.
// Used by posix.cpp and win32.cpp only.
#pragma once
#include <string>
#include <vector>

// The names of `list`, separated by `separator`, without the blanks around
// them; empty entries are dropped.
std::vector<std::string> splitPortList(const std::string& list, char separator);

// Adds "key=value" to `details`, two blanks after an earlier pair. The value
// is trimmed and anything outside printable ASCII becomes '?'; an empty value
// adds nothing.
void appendPortDetail(std::string& details, const char* key, const std::string& value);

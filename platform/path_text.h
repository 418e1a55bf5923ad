// The form of a path that is the same on every system, for telling whether
// two paths name one file. Used by posix.cpp and win32.cpp only.
#pragma once
#include <string>

// The path made absolute, its links resolved as far as it exists, without
// "." and ".." steps or doubled separators; separators the system's own.
std::string normalPath(const std::string& path);

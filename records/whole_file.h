// A file written whole or not at all, for records that a script reads while
// the run goes on, or after it was killed.
#pragma once
#include <string>

// Beside the file: what is written until it is renamed over it.
inline constexpr const char* TEMPORARY_FILE_SUFFIX = ".tmp";

// Puts `text` in place of the file at `path` in one step: written to
// FILE.tmp in the same folder, put on the disk, then renamed over the file.
// A reader, or the file after a crash, finds the old text or the new, never
// a part. A symbolic link stays and its file is written. False, with the
// reason in `error`, when it cannot be written.
bool writeFileWhole(const std::string& path, const std::string& text, std::string& error);

// Whether `path` leads to a stream rather than a file: a terminal or other
// character device (/dev/stdout), a FIFO or a socket. A stream cannot be
// replaced; it is written as it is.
bool isStream(const std::string& path);

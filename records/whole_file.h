// A file written whole or not at all, for records that a script reads while
// the run goes on, or after it was killed.
#pragma once
#include <string>

// Beside the file: what is written until it is renamed over it.
inline constexpr const char* TEMPORARY_FILE_SUFFIX = ".tmp";

// Puts `text` in place of the file at `path` in one step: written to
// PATH.tmp in the same folder, put on the disk, then renamed over `path`. A
// reader, or the file after a crash, finds the old text or the new, never a
// part. False, with the reason in `error`, when it cannot be written.
bool writeFileWhole(const std::string& path, const std::string& text, std::string& error);

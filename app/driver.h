// One update run, from the banner to the final key.
#pragma once

inline constexpr int EXIT_RUN_ENDED = 0;
// A failed authentication ends the run without an update; the exit code says so.
inline constexpr int EXIT_AUTHENTICATION_FAILED = 1;

// Returns the exit code; a halted run does not return.
int runUpdate();

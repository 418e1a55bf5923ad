// An end of the run asked from outside (SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl+C or the station's request): the platform only notes it, and the
// run's waits act on it here, where nothing is half done, so that the run
// ends through its own way out and writes its records whole.
#pragma once

// Writes the run's records and ends the process with `exitCode`; must not return.
using EndHook = void (*)(int exitCode);
void setEndHook(EndHook hook);

// Ends the run through the hook once an end has been requested; returns at
// once otherwise, and always when no hook is set.
void endRunIfRequested();

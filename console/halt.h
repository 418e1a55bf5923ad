// Halting: the end of every fatal error of the run.
#pragma once

// Nothing more is sent, closed or shown; the process stays idle, without
// using the processor, until it is ended from outside (an end request ends
// it through the end hook, console/end_request.h).
[[noreturn]] void haltRun();

// Test seam: called instead of idling. The hook must not return (a test
// leaves through longjmp or by ending the process); if it does, the process idles.
using HaltHook = void (*)();
void setHaltHook(HaltHook hook);

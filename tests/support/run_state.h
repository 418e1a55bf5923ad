// Test set-up: the state of the whole run, as at program start.
#pragma once

// Resets the state of every subsystem of the run; every fixture calls it
// before and after its cases, so no case sees what another left behind.
void resetRunState();

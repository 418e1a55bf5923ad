// How a run ended, in one word: the end of the event stream and the ledger's
// "result" ("passed", "not due", "declined", "failed", "not found", and
// "interrupted" for a run that a signal ended).
#pragma once

// From the run record and the plan, at the run's end or halt.
const char* runResult();

// The run met a unit: it was identified, or answered Y after all (a person
// may answer Y to a unit whose identification lost a byte). Such a run is an
// attempt: its ledger lines and its report per attempt are written.
bool attemptOnUnit();

// How a run ended, in one word: the end of the event stream and the ledger's
// "result" ("passed", "not due", "declined", "failed", "not found").
#pragma once

// From the run record and the plan, at the run's end or halt.
const char* runResult();

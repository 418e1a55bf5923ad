// This run as one attempt on a unit: an id that no other attempt in a ledger
// shares, and when it began, for the ledger and the reports of --report-dir.
#pragma once
#include <string>

#include "records/utc_time.h"

// Takes the start time and makes the id: "<host>-<process id>-<start>-<random>",
// for example "bench-3-4711-20261216T130453.123Z-9f3a2b1c". Two processes on
// one host differ in their process id or their start; the random part covers
// a process id used again within the same millisecond and hosts of the same name.
void beginAttempt();

const std::string& attemptId();
const std::string& attemptHost();
WallTime attemptStart();
// Seconds since beginAttempt, on the monotonic clock.
double attemptSeconds();

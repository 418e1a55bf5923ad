// The campaign: N schedules, J at a time, each in a process of its own
// (this program again, with --schedule), their results gathered into the
// summary table.
#pragma once
#include <cstdint>
#include <string>

#include "chaos_settings.h"

// Runs every schedule and prints the table. Exit code 0 when no check
// was broken, 1 otherwise.
int runCampaign(const ChaosSettings& settings, const std::string& self);
// Runs the schedule of one seed into the campaign's folder and writes its
// result there.
int runOneSchedule(const ChaosSettings& settings, uint64_t seed);
// Where a schedule's files go.
std::string scheduleDirectory(const ChaosSettings& settings, uint64_t seed);

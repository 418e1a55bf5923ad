// Wall-clock times as the run's records give them: UTC, ISO 8601, to the millisecond.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-16T13:04:53.123Z"
std::string utcTimeText(WallTime time);
// "20261216T130453.123Z": the same without the colons that Windows refuses in a file name.
std::string utcFileTimeText(WallTime time);
// Whether `text` is a time as utcTimeText writes it, of a day and an hour that exist.
bool isUtcTimeText(std::string_view text);

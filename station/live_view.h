// What the station shows. On a terminal or console: a header with the
// counters and one row per slot, redrawn in place, as wide as its window
// and readable at 80 columns: the port column grows to the longest slot name
// as far as the window lets it, and the lines are cut at the window's edge.
// On a pipe or a file: one plain line per change (a unit found, a step
// begun, every 10 %, a result), no cursor codes. The station's own words are
// English in every package; the units' error lines come as their workers
// showed them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "station/slots.h"

// The width a frame is made for when the system tells none; the last column
// stays free, where a console would wrap.
inline constexpr int VIEW_COLUMNS = 80;

// Chooses the form for standard output.
void beginView();
// Shows what changed; on a terminal at most every few hundred milliseconds
// unless `now` is set.
void updateView(int64_t nowMs, bool now = false);
// A line of the station's own (stopping, ending): on a terminal below the
// frame, which is then drawn again under it.
void showStationLine(const std::string& text);
// The last frame on a terminal, then the summary.
void closeView(int64_t nowMs);

// The frame at `columns` (at most columns - 1 of them a line are used);
// while `running`, with the line that says what Ctrl+C does.
std::vector<std::string> viewFrame(int64_t nowMs, int columns, bool running);
// The plain line of one change, after the local time of day `clock` ("09:15:02").
std::string changeLine(const SlotChange& change, const std::string& clock);
std::vector<std::string> summaryLines(int64_t nowMs);
// "0:42", "12:05", "1:02:03".
std::string elapsedText(int64_t ms);

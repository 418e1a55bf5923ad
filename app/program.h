// The program as its command line asks: the run as it has always been
// without arguments, the options of a single run, or the station, which
// lives on the floor above and is handed in by the entry point.
#pragma once

struct Options;

using StationRunner = int (*)(const Options& options);

int runProgram(int argc, char* argv[], StationRunner runStation);

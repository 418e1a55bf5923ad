// The processes a campaign starts end with it: on SIGINT, SIGTERM or SIGHUP
// every one still running is told to end (SIGTERM, which a schedule's own
// process passes on to its simulator and updater), and then this one ends.
#pragma once
#include <sys/types.h>

void endChildrenWithThisProcess();
void trackChild(pid_t pid);
void untrackChild(pid_t pid);

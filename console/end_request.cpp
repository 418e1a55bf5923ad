#include "console/end_request.h"

#include "platform/platform.h"

namespace {
EndHook endHook = nullptr;
// The hook writes records; a wait of its own must not start it again.
bool ending = false;
}  // namespace

void setEndHook(EndHook hook) { endHook = hook; }

void endRunIfRequested() {
    const int exitCode = platformEndRequest();
    if (exitCode == 0 || !endHook || ending) return;
    ending = true;
    endHook(exitCode);
}

/*
 * Ends a run: calls the hook if set, then idles forever.
 */
#include "console/halt.h"

#include "platform/platform.h"

namespace {
HaltHook haltHook = nullptr;
}

void haltRun() {
    if (haltHook) haltHook();
    platformIdleForever();
}

void setHaltHook(HaltHook hook) { haltHook = hook; }

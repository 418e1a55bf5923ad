#include "console/halt.h"

#include "console/end_request.h"
#include "platform/platform.h"

namespace {
HaltHook haltHook = nullptr;
}

void haltRun() {
    if (haltHook) haltHook();
    for (;;) {
        platformIdle();
        endRunIfRequested();
    }
}

void setHaltHook(HaltHook hook) { haltHook = hook; }

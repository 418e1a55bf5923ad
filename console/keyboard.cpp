#include "console/keyboard.h"

#include "console/end_request.h"
#include "platform/platform.h"

namespace {
KeySource keySource = nullptr;
}

// A key read cut short by an end request is no answer: the run ends first.
int readConsoleKey() {
    const int key = keySource ? keySource() : platformReadKey();
    endRunIfRequested();
    return key;
}

void setKeySource(KeySource source) { keySource = source; }

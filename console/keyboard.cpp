/*
 * Takes a key from the set source, otherwise from the platform.
 */
#include "console/keyboard.h"

#include "platform/platform.h"

namespace {
KeySource keySource = nullptr;
}

int readConsoleKey() { return keySource ? keySource() : platformReadKey(); }

void setKeySource(KeySource source) { keySource = source; }

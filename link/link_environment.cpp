/*
 * Keeps a pointer to the table of system operations in force; the table is not copied, so one
 * passed in must stay alive until another replaces it.
 */
#include "link/link_environment.h"

namespace {

const LinkEnvironment PLATFORM_ENVIRONMENT = {
    platformListPorts,   platformOpenPort,     platformSetTimeouts, platformConfigureLine,
    platformRead,        platformWrite,        platformClosePort,   platformWaitForInput,
    platformLastError,   platformTickCount,    platformSecondsClock, platformSleepMilliseconds,
};

const LinkEnvironment* current = &PLATFORM_ENVIRONMENT;

}  // namespace

void setLinkEnvironment(const LinkEnvironment* environment) {
    current = environment ? environment : &PLATFORM_ENVIRONMENT;
}

const LinkEnvironment& linkEnvironment() { return *current; }

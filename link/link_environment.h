// The operations through which the link reaches the system: the platform's
// by default; tests and the fuzz target put an in-process device and a
// virtual clock in their place.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

struct LinkEnvironment {
    std::vector<std::string> (*listPorts)();
    PortHandle (*openPort)(const std::string& path);
    bool (*setTimeouts)(PortHandle port, TimeoutProfile profile);
    bool (*configureLine)(PortHandle port, uint32_t baudRate);
    IoResult (*read)(PortHandle port, uint8_t* data, uint32_t length);
    IoResult (*write)(PortHandle port, const uint8_t* data, uint32_t length);
    void (*closePort)(PortHandle port);
    void (*waitForInput)(PortHandle port, uint32_t maxMilliseconds);
    int32_t (*lastError)();
    uint32_t (*tickCount)();
    int64_t (*secondsClock)();
    void (*sleepMilliseconds)(uint32_t milliseconds);
};

// nullptr restores the platform.
void setLinkEnvironment(const LinkEnvironment* environment);
const LinkEnvironment& linkEnvironment();

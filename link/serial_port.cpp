// Not built yet: the run halts here until this step of the run lands.
#include "link/serial_port.h"
#include "app/halt.h"
PortHandle portHandle = INVALID_PORT;
bool portOpenFailed = false;
PortHandle openPort(const std::string&, uint32_t) { portOpenFailed = true; return INVALID_PORT; }
std::string devicePath(const std::string& name) { return name; }
void applyTransferTimeouts() { haltRun(); }
void countPause(uint32_t) {}
void closePort() {}
TimeoutProfile currentTimeoutProfile() { return TimeoutProfile::Search; }
void resetSerialPortState() {}

// The line the updater must set up before it speaks: 115200 baud both ways,
// 8 data bits, no parity, 1 stop bit, no flow control, and no byte
// translated, echoed or acted on.
#pragma once
#include <string>

// Leaves the terminal as a port left by another program: 9600 baud, 7E2,
// RTS/CTS and XON/XOFF flow control, line editing, echo and signals. The
// pseudo-terminal driver keeps 8 data bits without parity whatever is asked.
bool setForeignLineSettings(int fd);
// What is wrong with the terminal's settings, "" when nothing is.
std::string lineSettingsFault(int fd);

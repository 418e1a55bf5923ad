// In a station the unit that a worker verifies may answer in another slot:
// a USB unit restarting into its new bootloader can come back under another
// port name. The station, which sees every slot, tells the worker what the
// unit reported there, as a line on the worker's standard input.
#pragma once
#include <string>

// What the unit told in the other slot's session: its serial number and
// versions as the version report shows them, and that slot's port.
struct AnswerElsewhere {
    std::string serial;
    std::string software;
    std::string bootloader;
    std::string port;
};

// The line's first character, beside the station's answers Y, N and -.
inline constexpr char KEY_ANSWERED_ELSEWHERE = 'V';

// "V <serial> <software> <bootloader> <port>\n": the port last, as the rest
// of the line, since a port's name may hold blanks.
std::string answeredElsewhereLine(const AnswerElsewhere& answer);
// That line read back, without its line end; false for any other line.
bool readAnsweredElsewhere(const std::string& line, AnswerElsewhere& answer);
// The worker's side: such a line that has arrived on standard input, taken
// without waiting for one; false when none has.
bool answeredElsewhereArrived(AnswerElsewhere& answer);

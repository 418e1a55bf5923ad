/*
 * Puts a terminal into settings unfit for the updater, and tells which of a terminal's settings
 * differ from the ones the updater needs. lineSettingsFault() goes through the speeds, the data
 * bits and a table of unwanted flags and gathers each mismatch into one text, so a single call
 * names them together.
 */
#include "line_settings.h"

#include <termios.h>

namespace {

struct Flag {
    // A pointer to member lets one loop test flags kept in different termios fields.
    tcflag_t termios::*field;
    tcflag_t bit;
    const char* name;
};

// Every setting that, left on, changes, holds back or answers a byte of the stream.
const Flag FORBIDDEN[] = {
    {&termios::c_cflag, PARENB, "PARENB"},   {&termios::c_cflag, CSTOPB, "CSTOPB"},
    {&termios::c_cflag, CRTSCTS, "CRTSCTS"}, {&termios::c_iflag, IXON, "IXON"},
    {&termios::c_iflag, IXOFF, "IXOFF"},     {&termios::c_iflag, ICRNL, "ICRNL"},
    {&termios::c_iflag, INLCR, "INLCR"},     {&termios::c_iflag, IGNCR, "IGNCR"},
    {&termios::c_iflag, ISTRIP, "ISTRIP"},   {&termios::c_iflag, PARMRK, "PARMRK"},
    {&termios::c_iflag, BRKINT, "BRKINT"},   {&termios::c_oflag, OPOST, "OPOST"},
    {&termios::c_lflag, ICANON, "ICANON"},   {&termios::c_lflag, ECHO, "ECHO"},
    {&termios::c_lflag, ECHONL, "ECHONL"},   {&termios::c_lflag, ISIG, "ISIG"},
    {&termios::c_lflag, IEXTEN, "IEXTEN"},
};

const char* speedName(speed_t speed) {
    switch (speed) {
        case B0: return "0";
        case B300: return "300";
        case B1200: return "1200";
        case B2400: return "2400";
        case B4800: return "4800";
        case B9600: return "9600";
        case B19200: return "19200";
        case B38400: return "38400";
        case B57600: return "57600";
        case B115200: return "115200";
        case B230400: return "230400";
        case B460800: return "460800";
        default: return "other";
    }
}

const char* dataBitsName(tcflag_t size) {
    switch (size) {
        case CS5: return "CS5";
        case CS6: return "CS6";
        case CS7: return "CS7";
        // After masking with CSIZE just CS8 is left.
        default: return "CS8";
    }
}

}  // namespace

bool setForeignLineSettings(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    // Assigned, not OR-ed, so flags not listed are off; the rest of the structure keeps what
    // tcgetattr() read.
    t.c_iflag = ICRNL | IXON | IXOFF | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | CREAD | HUPCL;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    // The speeds come after c_cflag, since on Linux their bits lie in that field and the
    // assignment would wipe them.
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string lineSettingsFault(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return "unreadable";
    std::string fault;
    auto add = [&fault](const std::string& item) { fault += (fault.empty() ? "" : ", ") + item; };
    speed_t in = cfgetispeed(&t), out = cfgetospeed(&t);
    if (out != B115200) add(std::string("output ") + speedName(out) + " baud");
    // An input speed of 0 follows the output speed.
    if (in != B115200 && !(in == B0 && out == B115200)) add(std::string("input ") + speedName(in) + " baud");
    // The data bits are a field of several bits, not a flag, so they are masked and compared as a
    // whole.
    if ((t.c_cflag & CSIZE) != CS8) add(dataBitsName(t.c_cflag & CSIZE));
    for (const Flag& flag : FORBIDDEN)
        if (t.*flag.field & flag.bit) add(flag.name);
    return fault;
}

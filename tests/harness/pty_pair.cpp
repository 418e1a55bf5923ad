/*
 * Makes a pseudo-terminal master whose other end is opened by path; the path is set last, so a
 * failed step leaves it empty and openTerminal answers -1.
 */
#include "harness/pty_pair.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair(int masterFlags) {
    master = posix_openpt(O_RDWR | O_NOCTTY | masterFlags);
    if (master < 0) return;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        closeMaster();
        return;
    }
    path = ptsname(master);
}

PtyPair::~PtyPair() { closeMaster(); }

void PtyPair::closeMaster() {
    if (master >= 0) close(master);
    // Lets the destructor run after an explicit close without closing the descriptor twice.
    master = -1;
}

int PtyPair::openTerminal(bool raw) const {
    if (path.empty()) return -1;
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0 && raw) makeTerminalRaw(fd);
    return fd;
}

void makeTerminalRaw(int fd) {
    termios settings;
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
}

#include "pty_reference.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "transcript_figures.h"

namespace {

constexpr uint8_t REFERENCE_END = 0xFF;
constexpr int REPLY_WAIT_MS = 1000;

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepNs(int64_t ns) {
    timespec t = {time_t(ns / 1000000000), long(ns % 1000000000)};
    nanosleep(&t, nullptr);
}

// The far end: every second byte is answered at once.
[[noreturn]] void answer(int fd) {
    uint8_t value = 0;
    int got = 0;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, REPLY_WAIT_MS);
        if (read(fd, &value, 1) != 1) continue;
        if (value == REFERENCE_END) _exit(0);
        if (++got == 2) {
            got = 0;
            if (write(fd, &value, 1) != 1) _exit(1);
        }
    }
}

}  // namespace

PtyReference measurePtyTurn(int turns, double byteMicros, double pauseMicros) {
    PtyReference r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        close(master);
        return r;
    }
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    pid_t child = fork();
    if (child == 0) {
        close(master);
        answer(slave);
    }
    close(slave);
    const int64_t byteNs = int64_t(byteMicros * 1000);
    const int64_t pauseNs = int64_t(pauseMicros * 1000);
    std::vector<double> micros;
    uint8_t value = 1;
    for (int i = 0; i < turns; ++i) {
        sleepNs(pauseNs);
        if (write(master, &value, 1) != 1) break;
        sleepNs(byteNs);
        int64_t sent = nowNs();
        if (write(master, &value, 1) != 1) break;
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, REPLY_WAIT_MS) <= 0 || read(master, &value, 1) != 1) break;
        micros.push_back(double(nowNs() - sent) / 1000.0);
    }
    value = REFERENCE_END;
    if (write(master, &value, 1) != 1) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(master);
    if (micros.size() != size_t(turns)) return r;
    double sum = 0;
    for (double m : micros) sum += m;
    r.meanMicros = sum / double(turns);
    r.medianMicros = quantile(micros, 0.5);
    r.p99Micros = quantile(micros, 0.99);
    r.measured = true;
    return r;
}

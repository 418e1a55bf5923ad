#include "pty_reference.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "sleep_probe.h"
#include "transcript_figures.h"

namespace {

constexpr uint32_t BLOCK_BYTES = 256;
constexpr int REPLY_WAIT_MS = 1000;
constexpr uint8_t ANSWER = 0xAA;

void sleepNs(int64_t ns) {
    if (ns <= 0) return;
    timespec t = {time_t(ns / 1000000000), long(ns % 1000000000)};
    nanosleep(&t, nullptr);
}

// Reads exactly count bytes, each after a wait for it; false on a silent or
// closed far end.
bool readBytes(int fd, uint32_t count) {
    uint8_t buffer[BLOCK_BYTES + 1];
    while (count > 0) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, REPLY_WAIT_MS) <= 0) return false;
        ssize_t n = read(fd, buffer, count < sizeof buffer ? count : sizeof buffer);
        if (n <= 0) return false;
        count -= uint32_t(n);
    }
    return true;
}

bool writeBytes(int fd, uint32_t count) {
    uint8_t buffer[BLOCK_BYTES];
    for (uint8_t& b : buffer) b = ANSWER;
    return write(fd, buffer, count) == ssize_t(count);
}

// The far end, as the updater's side of a block: one byte at a time as the
// updater reads, the answer, then the next block.
[[noreturn]] void host(int fd, const ReferenceShape& shape) {
    for (;;) {
        for (int i = 0; i < shape.checksumBytes; ++i)
            if (!readBytes(fd, 1)) _exit(0);
        if (!writeBytes(fd, 1)) _exit(1);
        if (shape.goOnTurn && !readBytes(fd, 1)) _exit(0);
        if (!writeBytes(fd, BLOCK_BYTES)) _exit(1);
    }
}

// One turn: from the device's last byte to the first byte of the host's answer.
bool turn(int fd, double& micros) {
    int64_t sent = monotonicNs();
    if (!readBytes(fd, 1)) return false;
    micros = double(monotonicNs() - sent) / 1000.0;
    return true;
}

bool deviceBlock(int fd, const ReferenceShape& shape, double& blockMicros, bool& disturbed) {
    const int64_t byteNs = int64_t(shape.byteMicros * 1000);
    uint8_t byte = 0x5A;
    sleepNs(int64_t(shape.quietMicros * 1000) + byteNs);
    for (int i = 0; i < shape.checksumBytes; ++i) {
        if (i > 0) sleepNs(byteNs);
        if (write(fd, &byte, 1) != 1) return false;
    }
    double first = 0, second = 0;
    if (!turn(fd, first)) return false;
    if (shape.goOnTurn) {
        // The go-on byte leaves once the answer byte has come in and gone out.
        sleepNs(2 * byteNs);
        if (write(fd, &byte, 1) != 1 || !turn(fd, second) || !readBytes(fd, BLOCK_BYTES - 1)) return false;
    } else if (!readBytes(fd, BLOCK_BYTES)) {
        return false;
    }
    blockMicros = first + second;
    disturbed = first >= DISTURBED_TURN_MICROS || second >= DISTURBED_TURN_MICROS;
    return true;
}

}  // namespace

PtyReference measurePtyBlocks(const ReferenceShape& shape, int blocks) {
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
        host(slave, shape);
    }
    close(slave);
    // The device's end is this thread; its priority as the simulator's.
    const id_t thread = id_t(syscall(SYS_gettid));
    const int nice = getpriority(PRIO_PROCESS, thread);
    setpriority(PRIO_PROCESS, thread, shape.deviceNice);
    r.startNs = monotonicNs();
    for (int i = 0; i < blocks; ++i) {
        double micros = 0;
        bool disturbed = false;
        if (!deviceBlock(master, shape, micros, disturbed)) break;
        r.blockMicros.push_back(micros);
        if (disturbed) ++r.disturbedBlocks;
    }
    r.endNs = monotonicNs();
    setpriority(PRIO_PROCESS, thread, nice);
    close(master);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    r.measured = r.blockMicros.size() == size_t(blocks);
    return r;
}

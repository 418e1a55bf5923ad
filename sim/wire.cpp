#include "wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "chaos_line.h"
#include "findings.h"
#include "line_settings.h"

namespace {

struct Arrival {
    uint8_t value;
    int64_t doneNs;  // when its stop bit has arrived
};

struct WireState {
    int master = -1;
    int keptSlave = -1;  // holds the line up until the updater has it open
    std::vector<Arrival> queue;
    size_t head = 0;
    int64_t byteNs = 0;          // one 8N1 character, 0 when unpaced
    int64_t latencyNs = 0;
    int64_t lastArrivalDone = 0;
    int64_t consumedDone = 0;    // arrival of the byte the device last took
    int64_t txLineFree = 0;
    bool replying = false;       // the last thing done was a send
    bool lineChecked = false;
    int64_t startNs = 0;
    FILE* transcript = nullptr;
    uint64_t fromHost = 0;
    uint64_t toHost = 0;
    long long silentAfter = -1;
    long long closeAfter = -1;
    bool silent = false;
    bool ended = false;
    std::string endReason;
    LinePosition at;               // where the dialogue stands, for the chaos schedule
    uint32_t deafMs = 0;           // after a restart: the unit hears nothing this long
    uint32_t hostBytesLost = 0;    // this session, on the line
    uint32_t hostBytesChanged = 0;
    uint32_t deviceBytesDamaged = 0;  // lost or changed on the way to the host
    bool farEndCleared = false;    // since the host last let go
    std::string stableName;        // a link to the terminal, "" when none
};

WireState wire;
constexpr long FAR_END_SETTLE_MS = 20;
volatile sig_atomic_t interrupted = 0;

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepUntil(int64_t deadline) {
    timespec t = {time_t(deadline / 1000000000), long(deadline % 1000000000)};
    while (!interrupted && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void endLine(const char* reason) {
    if (wire.ended) return;
    wire.ended = true;
    wire.endReason = reason;
    wireNote(std::string("line ended: ") + reason);
}

void record(const char* direction, uint8_t value, int64_t at) {
    if (wire.transcript)
        std::fprintf(wire.transcript, "%lld %s %02X\n", (long long)((at - wire.startNs) / 1000), direction, value);
}

// No host holds the far end (once one has): a real port drops what the
// device sends while it is closed, where a pseudo-terminal would keep it for
// the next program that opens it.
bool hostLetGo() {
    if (wire.keptSlave >= 0 || wire.master < 0) return false;
    pollfd p = {wire.master, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// The host has let go of its port: what it left unread, and the exclusive
// use that a killed host could not give up, go with it, as on a serial port.
// Once per time the host goes.
void clearFarEnd() {
    if (wire.farEndCleared) return;
    wire.farEndCleared = true;
    // Bytes on their way through the terminal's buffers reach its far end a
    // moment after they were written.
    timespec settle = {0, FAR_END_SETTLE_MS * 1000000};
    nanosleep(&settle, nullptr);
    tcflush(wire.master, TCOFLUSH);
    // A host that has opened the port meanwhile keeps it as it found it.
    char name[256];
    if (!hostLetGo() || ptsname_r(wire.master, name, sizeof name) != 0) return;
    int far = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (far < 0) return;
    tcflush(far, TCIFLUSH);
    ioctl(far, TIOCNXCL);
    close(far);
}

void hostClosed() {
    clearFarEnd();
    endLine("port-closed");
}

// The terminal goes, as a USB port does, and its stable name first, as the
// system removes a USB port's: once the terminal is closed its number is
// free, and a name left behind would lead a search to the next program's
// terminal.
void removeTerminal() {
    if (!wire.stableName.empty()) unlink(wire.stableName.c_str());
    wire.stableName.clear();
    if (wire.master >= 0) close(wire.master);
    if (wire.keptSlave >= 0) close(wire.keptSlave);
    wire.master = wire.keptSlave = -1;
}

void pullCable() {
    wireNote("cable pulled");
    removeTerminal();
    endLine("cable-pulled");
}

// Reads what the host has sent, waiting at most timeoutMs. False when
// nothing came.
bool fill(uint32_t timeoutMs, bool surviveClose) {
    int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
    for (;;) {
        if (interrupted) {
            endLine("signal");
            return false;
        }
        int64_t left = (deadline - nowNs()) / 1000000;
        if (left < 0) return false;
        pollfd p = {wire.master, POLLIN, 0};
        int r = poll(&p, 1, int(left > 100 ? 100 : left));
        // Stamped as the wait ends: what we do after waking is our own time,
        // not the host's.
        int64_t at = nowNs();
        if (r < 0) {
            if (errno == EINTR) continue;
            endLine("port-closed");
            return false;
        }
        if (r == 0) continue;
        uint8_t buffer[4096];
        ssize_t n = (p.revents & POLLIN) ? read(wire.master, buffer, sizeof buffer) : -1;
        if (n > 0) {
            wire.farEndCleared = false;
            if (!wire.lineChecked) {
                // The host has configured the port by the time it sends:
                // the master reads the settings of the updater's end.
                wire.lineChecked = true;
                std::string fault = lineSettingsFault(wire.master);
                if (!fault.empty()) violation("line settings: " + fault);
            }
            for (ssize_t i = 0; i < n; ++i) {
                int64_t start = at > wire.lastArrivalDone ? at : wire.lastArrivalDone;
                wire.lastArrivalDone = wire.byteNs ? start + wire.byteNs : at;
                wire.queue.push_back({buffer[i], wire.lastArrivalDone});
            }
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // No one holds the far end: the updater has closed its port.
        if (!surviveClose) {
            hostClosed();
            return false;
        }
        clearFarEnd();
        timespec pause = {0, 10 * 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Holds the far end until the host has it open, every setting wrong: the
// updater has to set each one.
bool holdFarEnd() {
    char name[256];
    if (ptsname_r(wire.master, name, sizeof name) != 0) return false;
    wire.keptSlave = open(name, O_RDWR | O_NOCTTY);
    return wire.keptSlave >= 0 && setForeignLineSettings(wire.keptSlave);
}

bool openTerminal(std::string& path) {
    wire.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (wire.master < 0 || grantpt(wire.master) != 0 || unlockpt(wire.master) != 0) return false;
    char name[256];
    if (ptsname_r(wire.master, name, sizeof name) != 0) return false;
    path = name;
    if (!holdFarEnd()) return false;
    fcntl(wire.master, F_SETFL, fcntl(wire.master, F_GETFL) | O_NONBLOCK);
    return true;
}

}  // namespace

bool wireOpen(const SimOptions& options, std::string& path) {
    wire = WireState();
    wire.startNs = nowNs();
    wire.byteNs = options.baud ? int64_t(10.0e9 / options.baud + 0.5) : 0;
    wire.latencyNs = int64_t(options.latencyMs * 1e6 + 0.5);
    wire.silentAfter = options.faults.silentAfter;
    wire.closeAfter = options.faults.closeAfter;
    // Paced bytes are 87 microseconds apart; the default timer slack is 50.
    prctl(PR_SET_TIMERSLACK, 1UL);
    if (!openTerminal(path)) return false;
    if (!options.transcriptFile.empty()) {
        wire.transcript = std::fopen(options.transcriptFile.c_str(), "w");
        if (!wire.transcript) return false;
        static char buffer[1 << 20];
        setvbuf(wire.transcript, buffer, _IOFBF, sizeof buffer);
        std::fprintf(wire.transcript, "# zr48-sim transcript: microseconds H>D|D>H byte; baud %u latency-ms %g\n",
                     options.baud, options.latencyMs);
    }
    return true;
}

namespace {

// What has come from the host and will never be heard: in the transcript,
// counted, and gone.
void dropQueued() {
    for (size_t i = wire.head; i < wire.queue.size(); ++i) {
        ++wire.fromHost;
        record("H>D", wire.queue[i].value, wire.queue[i].doneNs);
    }
    wire.queue.clear();
    wire.head = 0;
}

// A device gone silent is hung: it takes whatever comes, answers nothing,
// and plays no further part until the line ends.
void drainSilently(uint32_t timeoutMs) {
    for (;;) {
        dropQueued();
        if (wire.ended || !fill(timeoutMs, false)) break;
    }
    wire.ended = false;
    endLine("silent");
}

int take(uint32_t timeoutMs, bool surviveClose, bool quietEnds) {
    for (;;) {
        if (wire.ended) return -1;
        if (wire.silent) {
            drainSilently(timeoutMs);
            return -1;
        }
        if (wire.closeAfter >= 0 && (long long)wire.fromHost >= wire.closeAfter) {
            pullCable();
            return -1;
        }
        if (wire.head == wire.queue.size()) {
            wire.queue.clear();
            wire.head = 0;
            if (!fill(timeoutMs, surviveClose)) {
                if (!wire.ended && quietEnds) endLine("idle");
                return -1;
            }
        }
        Arrival a = wire.queue[wire.head++];
        wire.consumedDone = a.doneNs;
        wire.replying = false;
        ++wire.fromHost;
        record("H>D", a.value, a.doneNs);
        if (wire.keptSlave >= 0) {
            // The updater has the port open now; let its close reach us.
            close(wire.keptSlave);
            wire.keptSlave = -1;
        }
        if (wire.silentAfter >= 0 && (long long)wire.fromHost >= wire.silentAfter && !wire.silent) {
            wire.silent = true;
            wire.silentAfter = -1;  // a hang happens once; a later session answers again
            wireNote("device silent from here");
        }
        if (wire.closeAfter >= 0 && (long long)wire.fromHost >= wire.closeAfter) {
            pullCable();
            return -1;
        }
        ++wire.at.hostByte;
        uint8_t value = a.value;
        switch (chaosHostByte(wire.at, value, wire.deafMs)) {
            case HostByteFate::LOST: ++wire.hostBytesLost; continue;
            case HostByteFate::CUT: pullCable(); return -1;
            case HostByteFate::RESTART: endLine("restart"); return -1;
            case HostByteFate::DELIVER: break;
        }
        if (value != a.value) ++wire.hostBytesChanged;
        return value;
    }
}

}  // namespace

int wireReceive(uint32_t timeoutMs, bool surviveClose) { return take(timeoutMs, surviveClose, true); }

int wireListen(uint32_t timeoutMs) { return take(timeoutMs, false, false); }

void wireSend(uint8_t value) {
    if (wire.ended || wire.silent) return;
    ++wire.at.deviceByte;
    uint32_t delayMs = 0;
    uint8_t meant = value;
    bool delivered = chaosDeviceByte(wire.at, value, delayMs);
    if (!delivered || value != meant) ++wire.deviceBytesDamaged;
    int64_t now = nowNs();
    int64_t due = wire.consumedDone + (wire.replying ? 0 : wire.latencyNs) + int64_t(delayMs) * 1000000;
    if (wire.byteNs) {
        // On the ideal schedule, not from the moment we woke: a late wake-up
        // must not add up over a reply of many bytes.
        int64_t start = due > wire.txLineFree ? due : wire.txLineFree;
        due = start + wire.byteNs;
        wire.txLineFree = due;
    }
    if (due > now) sleepUntil(due);
    if (delayMs && interrupted) {
        endLine("signal");
        return;
    }
    wire.replying = true;
    if (!delivered) return;
    if (hostLetGo()) {
        hostClosed();
        return;
    }
    for (;;) {
        ssize_t n = write(wire.master, &value, 1);
        if (n == 1) break;
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {wire.master, POLLOUT, 0};
            poll(&p, 1, 100);
            if (interrupted) {
                endLine("signal");
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        endLine("port-closed");
        return;
    }
    ++wire.toHost;
    record("D>H", value, nowNs());
}

void wireSendGroup(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) wireSend(bytes[i]);
}

void wireBusy(uint32_t ms) {
    if (ms == 0 || wire.ended) return;
    wireNote("busy " + std::to_string(ms) + " ms");
    sleepUntil(nowNs() + int64_t(ms) * 1000000);
    // The work starts once the command has arrived, not when we took it.
    wire.consumedDone = nowNs();
    wire.replying = false;
}

void wireNote(const std::string& text) {
    if (wire.transcript)
        std::fprintf(wire.transcript, "%lld # %s\n", (long long)((nowNs() - wire.startNs) / 1000), text.c_str());
}

namespace {

// A restarting unit hears nothing: what the host sends meanwhile is lost.
void restartDeaf() {
    wireNote("restarting, deaf for " + std::to_string(wire.deafMs) + " ms");
    int64_t until = nowNs() + int64_t(wire.deafMs) * 1000000;
    wire.deafMs = 0;
    int64_t left;
    for (;;) {
        dropQueued();
        if (interrupted || (left = (until - nowNs()) / 1000000) <= 0) break;
        fill(uint32_t(left), true);
    }
}

}  // namespace

void wireNextSession() {
    if (wire.endReason == "restart") {
        wire.ended = false;
        restartDeaf();
    }
    wire.queue.clear();
    wire.head = 0;
    // What the last host left unread is not for the next one.
    if (hostLetGo()) clearFarEnd();
    wire.at = LinePosition();
    wire.hostBytesLost = wire.hostBytesChanged = wire.deviceBytesDamaged = 0;
    wire.silent = false;
    // The line keeps the settings the last host left: setting them wrong
    // again could race a new host that has just set them right.
    wire.lineChecked = false;
    wire.ended = false;
    wire.endReason.clear();
    wireNote("next session");
}

bool wireComeBack(uint32_t afterMs, std::string& path) {
    wireNote("cable out for " + std::to_string(afterMs) + " ms");
    sleepUntil(nowNs() + int64_t(afterMs) * 1000000);
    if (interrupted || !openTerminal(path)) return false;
    wire.ended = false;
    wire.endReason.clear();
    wireNote("came back on " + path);
    return true;
}

void wireLeaveBus() {
    wireNote("left the bus");
    removeTerminal();
}

void wireStableName(const std::string& link) { wire.stableName = link; }

void wireStage(int stage) {
    wire.at = LinePosition();
    wire.at.stage = stage;
}

void wireBlock(uint32_t block) {
    wire.at.block = block;
    wire.at.hostByte = wire.at.deviceByte = 0;
}

uint32_t wireHostBytesLost() { return wire.hostBytesLost; }
uint32_t wireHostBytesDamaged() { return wire.hostBytesLost + wire.hostBytesChanged; }
uint32_t wireDeviceBytesDamaged() { return wire.deviceBytesDamaged; }

bool wireEnded() { return wire.ended; }
const std::string& wireEndReason() { return wire.endReason; }
uint64_t wireBytesFromHost() { return wire.fromHost; }
uint64_t wireBytesToHost() { return wire.toHost; }
bool wireSilenced() { return wire.silent; }

void wireClose() {
    if (wire.transcript) std::fclose(wire.transcript);
    wire.transcript = nullptr;
    removeTerminal();
}

void wireInterrupt() { interrupted = 1; }

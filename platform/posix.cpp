// POSIX implementation of the platform interface (Linux).
#include "platform/platform.h"

#include <dirent.h>
#include <iconv.h>
#include <langinfo.h>
#include <linux/serial.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include "platform/path_text.h"
#include "platform/port_text.h"

namespace {

constexpr int WRITE_LIMIT_MS = 500;
constexpr int WRITE_RETRY_SLICE_MS = 10;
constexpr int TRANSFER_READ_WAIT_MS = 1;

// The profile in force on each open port, by descriptor.
std::vector<TimeoutProfile> profiles;

int descriptor(PortHandle port) { return int(port); }

int64_t monotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll() retried on EINTR with the time that is left; the revents, 0 on time-out.
short pollFor(int fd, short events, int timeoutMs) {
    int64_t deadline = monotonicMilliseconds() + timeoutMs;
    for (;;) {
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, timeoutMs);
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) return POLLERR;
        int64_t left = deadline - monotonicMilliseconds();
        timeoutMs = left > 0 ? int(left) : 0;
    }
}

// End requests (platformWatchEndRequests). The handler notes the first
// signal and writes a byte to the wake pipe, which the long waits poll
// beside their own descriptor.
volatile sig_atomic_t endSignal = 0;
bool endRequestsWatched = false;
// The wake pipe of the stop requests (platformWatchStopRequests) and of the
// end requests: a signal handler writes it, a poll wakes on it.
int wakeRead = -1;
int wakeWrite = -1;

bool openWakePipe() {
    if (wakeRead >= 0) return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wakeRead = ends[0];
    wakeWrite = ends[1];
    return true;
}

// From a signal handler: a full wake pipe already holds a wake-up.
void wake() {
    const int savedErrno = errno;
    const char byte = 1;
    ssize_t ignored = write(wakeWrite, &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

// pollFor that also returns, with 0, once an end has been requested. Negative
// timeoutMs: no limit.
short pollUntilEnd(int fd, short events, int timeoutMs) {
    if (!endRequestsWatched) return pollFor(fd, events, timeoutMs);
    const int64_t deadline = monotonicMilliseconds() + timeoutMs;
    for (;;) {
        if (endSignal != 0) return 0;
        pollfd p[2] = {{fd, events, 0}, {wakeRead, POLLIN, 0}};
        const int n = poll(p, 2, timeoutMs);
        if (n > 0 && p[0].revents) return p[0].revents;
        if (n == 0) return 0;
        if (n < 0 && errno != EINTR) return POLLERR;
        if (timeoutMs < 0) continue;
        const int64_t left = deadline - monotonicMilliseconds();
        timeoutMs = left > 0 ? int(left) : 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The port list and what sysfs tells of each port. Reads files only: no port
// is opened here.

namespace {

constexpr const char* PORT_LIST_VARIABLE = "ZR48_PORTS";
constexpr const char* TTY_CLASS_DIR = "/sys/class/tty";
// Levels from a tty's device up to its USB device: the usb-serial port, the
// interface, the device. A little more for hubs that add one.
constexpr int USB_DEVICE_SEARCH_DEPTH = 4;
// Newer kernels hang a serial port's tty from two devices of the serial core
// (drivers "port" and "ctrl" on this bus) below the UART's own device.
constexpr const char* SERIAL_CORE_BUS = "/serial-base/";
constexpr int SERIAL_CORE_LEVELS = 2;

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The 8250 driver registers placeholder ttyS ports for every legacy slot;
// those without a UART report port type 0 (unknown). Other UART drivers
// register only the ports they have.
bool realUart(const std::string& classDir, const std::string& name) {
    std::string dir = classDir + "/" + name;
    if (!fileExists(dir + "/device/driver")) return false;
    std::string type = readFirstLine(dir + "/type");
    return type.empty() || type != "0";
}

// Order of the list; the search tries the last entry first, so USB devices
// (where the ZR48 shows up) come last and on-board UARTs, which a silent
// probe holds for a minute each, come first.
int familyRank(const std::string& name) {
    if (startsWith(name, "ttyS")) return 0;
    if (startsWith(name, "ttyUSB")) return 1;
    return 2;
}

bool portOrder(const std::string& a, const std::string& b) {
    int ra = familyRank(a), rb = familyRank(b);
    if (ra != rb) return ra < rb;
    size_t da = a.find_first_of("0123456789"), db = b.find_first_of("0123456789");
    unsigned long na = da == std::string::npos ? 0 : std::strtoul(a.c_str() + da, nullptr, 10);
    unsigned long nb = db == std::string::npos ? 0 : std::strtoul(b.c_str() + db, nullptr, 10);
    if (na != nb) return na < nb;
    return a < b;
}

std::vector<std::string> hardwarePorts(const std::string& classDir) {
    std::vector<std::string> names;
    DIR* dir = opendir(classDir.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        bool usb = startsWith(name, "ttyUSB") || startsWith(name, "ttyACM");
        if (usb || (startsWith(name, "ttyS") && realUart(classDir, name))) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), portOrder);
    for (std::string& name : names) name = "/dev/" + name;
    return names;
}

std::vector<std::string> portsFrom(const std::string& classDir) {
    if (const char* list = std::getenv(PORT_LIST_VARIABLE)) return splitPortList(list, platformPortListSeparator());
    return hardwarePorts(classDir);
}

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string linkTarget(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The path with every link resolved; empty when it leads nowhere.
std::string resolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The driver of the hardware behind a tty (its resolved device directory),
// empty when none is bound.
std::string driverOf(std::string dir) {
    for (int level = 0; level <= SERIAL_CORE_LEVELS && dir.size() > 1; ++level) {
        std::string driver = linkTarget(dir + "/driver");
        if (driver.find(SERIAL_CORE_BUS) == std::string::npos) return lastComponent(driver);
        dir.erase(dir.rfind('/'));
    }
    return std::string();
}

// The USB device a tty hangs from (the directory with idVendor), empty for
// ports that are not on USB.
std::string usbDeviceOf(std::string dir) {
    for (int level = 0; level < USB_DEVICE_SEARCH_DEPTH && dir.size() > 1; ++level) {
        if (fileExists(dir + "/idVendor")) return dir;
        dir.erase(dir.rfind('/'));
    }
    return std::string();
}

std::string portDetails(const std::string& classDir, const std::string& portPath) {
    // A name such as /dev/serial/by-id/... stands for the tty it links to.
    std::string resolvedPort = resolvedPath(portPath);
    std::string tty = lastComponent(resolvedPort.empty() ? portPath : resolvedPort);
    // Resolved once: the driver and the USB device are both looked for upward from it.
    std::string device = resolvedPath(classDir + "/" + tty + "/device");
    if (device.empty()) return std::string();
    std::string details;
    appendPortDetail(details, "driver", driverOf(device));
    std::string usb = usbDeviceOf(device);
    if (usb.empty()) return details;
    std::string vendor = readFirstLine(usb + "/idVendor");
    if (!vendor.empty()) appendPortDetail(details, "usb", vendor + ":" + readFirstLine(usb + "/idProduct"));
    appendPortDetail(details, "serial", readFirstLine(usb + "/serial"));
    appendPortDetail(details, "product", readFirstLine(usb + "/product"));
    return details;
}

}  // namespace

std::vector<std::string> platformListPorts() { return portsFrom(TTY_CLASS_DIR); }

char platformPortListSeparator() { return ':'; }

std::vector<PortDescription> platformDescribePorts() { return platformDescribePortsFrom(TTY_CLASS_DIR); }

std::vector<PortDescription> platformDescribePortsFrom(const std::string& ttyClassDir) {
    std::vector<PortDescription> ports;
    for (const std::string& name : portsFrom(ttyClassDir)) ports.push_back({name, portDetails(ttyClassDir, name)});
    return ports;
}

// ---------------------------------------------------------------------------
// Port I/O.

namespace {

bool setSpeed(termios& settings, uint32_t baudRate) {
    speed_t speed;
    switch (baudRate) {
        case 9600: speed = B9600; break;
        case 19200: speed = B19200; break;
        case 38400: speed = B38400; break;
        case 57600: speed = B57600; break;
        case 115200: speed = B115200; break;
        case 230400: speed = B230400; break;
        default: return false;
    }
    return cfsetispeed(&settings, speed) == 0 && cfsetospeed(&settings, speed) == 0;
}

// An 8-bit clean byte stream: no byte translated, dropped or acted on.
void makeRaw(termios& t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                           IXON | IXOFF | IXANY | IMAXBEL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// The driver may quietly refuse part of a setting: read it back.
bool settingsHeld(int fd, const termios& wanted) {
    termios now;
    if (tcgetattr(fd, &now) != 0) return false;
    const tcflag_t cflags = CSIZE | PARENB | CSTOPB | CRTSCTS;
    const tcflag_t iflags = IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP;
    return (now.c_cflag & cflags) == (wanted.c_cflag & cflags) && (now.c_iflag & iflags) == 0 &&
           (now.c_oflag & OPOST) == 0 && (now.c_lflag & (ICANON | ISIG | ECHO)) == 0 &&
           cfgetospeed(&now) == cfgetospeed(&wanted);
}

// USB serial adapters hold a short answer back for up to 16 ms by default,
// and every block of the transfer waits for one. Drivers without the
// setting (a pseudo-terminal, cdc-acm) refuse or ignore it; nothing is lost.
void requestLowLatency(int fd) {
    const int savedErrno = errno;
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
    errno = savedErrno;
}

// One byte of standard input, or -1 at its end or once an end is requested.
int readInputByte() {
    if (endRequestsWatched && pollUntilEnd(STDIN_FILENO, POLLIN, -1) == 0) return -1;
    unsigned char byte;
    ssize_t n;
    do n = read(STDIN_FILENO, &byte, 1);
    while (n < 0 && errno == EINTR && endSignal == 0);
    return n == 1 ? byte : -1;
}

constexpr int ESCAPE = 0x1B;
// A terminal sends the bytes of one key at once; a gap this long ends the key.
constexpr int KEY_BYTE_GAP_MS = 50;
// An escape sequence longer than this is not a key; the rest reads as keys.
constexpr int MAX_KEY_BYTES = 16;
// What a key without a character of its own reads as: like the lead byte of
// a function key on the Windows console, it answers nothing and echoes as
// nothing (an echoed ESC would start a sequence that swallows the next text).
constexpr int NO_CHARACTER_KEY = 0x00;

// The next byte of a key already begun, or -1 when none follows at once.
int followingKeyByte() {
    if (!(pollFor(STDIN_FILENO, POLLIN, KEY_BYTE_GAP_MS) & POLLIN)) return -1;
    return readInputByte();
}

// Parameter and intermediate bytes of a sequence; a final byte ends it.
bool insideSequence(int byte) { return byte >= 0x20 && byte <= 0x3F; }

// The rest of a key that began with ESC: ESC [ ... final (cursor, keypad,
// F5 and up), ESC [ [ A to E (F1 to F5 on the Linux console), ESC O ...
// final (F1 to F4, application cursor keys), ESC and one byte (Alt and a key).
void skipEscapeSequence() {
    int count = 1;
    int next = followingKeyByte();
    while (next == ESCAPE && ++count < MAX_KEY_BYTES) next = followingKeyByte();
    if (next != '[' && next != 'O') return;
    const int introducer = next;
    next = followingKeyByte();
    if (introducer == '[' && next == '[') {
        followingKeyByte();
        return;
    }
    while (insideSequence(next) && ++count < MAX_KEY_BYTES) next = followingKeyByte();
}

}  // namespace

const char* platformPortNamePrefix() { return ""; }

PortAccess platformPortAccess(const std::string& name) {
    if (access(name.c_str(), F_OK) != 0) return PortAccess::Missing;
    return access(name.c_str(), R_OK | W_OK) == 0 ? PortAccess::Present : PortAccess::Denied;
}

PortHandle platformOpenPort(const std::string& path) {
    int fd;
    do fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return INVALID_PORT;
    // TIOCEXCL keeps other programs out, but not root; the lock is what
    // another instance of this program (or a well-behaved terminal) sees.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        int reason = errno;
        close(fd);
        errno = reason;
        return INVALID_PORT;
    }
    if (size_t(fd) >= profiles.size()) profiles.resize(size_t(fd) + 1, TimeoutProfile::Search);
    profiles[size_t(fd)] = TimeoutProfile::Search;
    return fd;
}

bool platformSetTimeouts(PortHandle port, TimeoutProfile profile) {
    int fd = descriptor(port);
    if (fd < 0 || size_t(fd) >= profiles.size() || fcntl(fd, F_GETFD) < 0) {
        errno = EBADF;
        return false;
    }
    profiles[size_t(fd)] = profile;
    if (profile == TimeoutProfile::Transfer) requestLowLatency(fd);
    return true;
}

bool platformConfigureLine(PortHandle port, uint32_t baudRate) {
    int fd = descriptor(port);
    termios settings{};
    tcgetattr(fd, &settings);
    makeRaw(settings);
    if (!setSpeed(settings, baudRate)) {
        errno = EINVAL;
        return false;
    }
    if (tcsetattr(fd, TCSANOW, &settings) != 0 || !settingsHeld(fd, settings)) return false;
    // DTR and RTS inactive; a pseudo-terminal has no modem lines and refuses.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);
    return true;
}

IoResult platformRead(PortHandle port, uint8_t* data, uint32_t length) {
    int fd = descriptor(port);
    bool waited = false;
    bool readAgain = false;
    for (;;) {
        ssize_t n = read(fd, data, length);
        if (n > 0) return {true, uint32_t(n)};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return {false, 0};
        // With VMIN and VTIME 0 an empty read returns 0, and so does every
        // read of a terminal that was hung up (unplugged): poll tells them apart.
        short events = pollFor(fd, POLLIN, 0);
        if (events & (POLLHUP | POLLERR | POLLNVAL)) {
            errno = EIO;
            return {false, 0};
        }
        if ((events & POLLIN) && !readAgain) {
            readAgain = true;
            continue;
        }
        if (waited || size_t(fd) >= profiles.size() || profiles[size_t(fd)] != TimeoutProfile::Transfer)
            return {true, 0};
        events = pollFor(fd, POLLIN, TRANSFER_READ_WAIT_MS);
        waited = true;
        if (events == 0) return {true, 0};
    }
}

IoResult platformWrite(PortHandle port, const uint8_t* data, uint32_t length) {
    int fd = descriptor(port);
    uint32_t written = 0;
    const int64_t deadline = monotonicMilliseconds() + WRITE_LIMIT_MS;
    while (written < length) {
        ssize_t n = write(fd, data + written, length - written);
        if (n > 0) {
            written += uint32_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return {false, written};
        int64_t left = deadline - monotonicMilliseconds();
        if (left <= 0) break;
        // In slices: a pseudo-terminal does not always wake a poller when
        // room appears, so the write is tried again now and then.
        short events = pollFor(fd, POLLOUT, int(std::min<int64_t>(left, WRITE_RETRY_SLICE_MS)));
        if (events & (POLLERR | POLLHUP | POLLNVAL)) {
            errno = EIO;
            return {false, written};
        }
    }
    return {true, written};
}

void platformClosePort(PortHandle port) {
    int fd = descriptor(port);
    if (fd < 0) return;
    ioctl(fd, TIOCNXCL);
    close(fd);
}

void platformWaitForInput(PortHandle port, uint32_t maxMilliseconds) {
    pollUntilEnd(descriptor(port), POLLIN, int(maxMilliseconds));
}

int32_t platformLastError() { return errno; }

OpenFailure platformOpenFailure(int32_t error) {
    switch (error) {
    case EACCES:
    case EPERM: return OpenFailure::Denied;
    // EWOULDBLOCK: the lock of another instance; EBUSY: a port held exclusively.
    case EBUSY:
    case EWOULDBLOCK: return OpenFailure::Busy;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: return OpenFailure::Missing;
    default: return OpenFailure::Other;
    }
}

std::string platformErrorText(int32_t error) { return std::strerror(error); }

// The same clock, kept as a 32-bit count that wraps.
uint32_t platformTickCount() { return uint32_t(monotonicMilliseconds()); }

// Whole seconds of the same clock: a step of the time of day (daylight
// saving, a time server) cannot stretch or cut the search.
int64_t platformSecondsClock() { return monotonicMilliseconds() / 1000; }

void platformSleepMilliseconds(uint32_t milliseconds) {
    timespec pause = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR && endSignal == 0) {
    }
}

// ---------------------------------------------------------------------------
// Console output. The Chinese texts are Big5; a UTF-8 terminal shows them
// converted. Pipes, files and other terminals get the bytes as they are.

namespace {

const iconv_t NO_CONVERTER = reinterpret_cast<iconv_t>(-1);
// Big5 to UTF-8 for a UTF-8 terminal; NO_CONVERTER otherwise.
iconv_t big5ToTerminal = NO_CONVERTER;
FILE* consoleStream = stdout;

bool terminalIsUtf8() {
    // LC_CTYPE from the environment only for this question: the C locale
    // stays in force for everything the program formats.
    if (!std::setlocale(LC_CTYPE, "")) return false;
    bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

void closeConverter() {
    if (big5ToTerminal == NO_CONVERTER) return;
    iconv_close(big5ToTerminal);
    big5ToTerminal = NO_CONVERTER;
}

// The text in UTF-8; false (and `converted` unusable) when it is not whole Big5.
bool convertForTerminal(const char* text, size_t length, std::string& converted) {
    iconv(big5ToTerminal, nullptr, nullptr, nullptr, nullptr);
    // No byte of code page 950 becomes more than three in UTF-8.
    converted.resize(length * 3 + 4);
    char* in = const_cast<char*>(text);
    size_t inLeft = length;
    char* out = &converted[0];
    size_t outLeft = converted.size();
    if (iconv(big5ToTerminal, &in, &inLeft, &out, &outLeft) == size_t(-1)) return false;
    converted.resize(converted.size() - outLeft);
    return true;
}

}  // namespace

void platformConsoleBegin(bool big5Texts) {
    closeConverter();
    if (!big5Texts || !isatty(fileno(consoleStream)) || !terminalIsUtf8()) return;
    // Code page 950, Microsoft's Big5: the characters a Windows console shows.
    big5ToTerminal = iconv_open("UTF-8", "CP950");
}

void platformConsoleWrite(const char* text, size_t length) {
    std::string converted;
    if (big5ToTerminal != NO_CONVERTER && convertForTerminal(text, length, converted)) {
        text = converted.data();
        length = converted.size();
    }
    std::fwrite(text, 1, length, consoleStream);
    std::fflush(consoleStream);
}

void platformConsoleToStandardError() { consoleStream = stderr; }

void platformSurviveLostReader() { signal(SIGPIPE, SIG_IGN); }

int platformReadKey() {
    if (!isatty(STDIN_FILENO)) return readInputByte();
    termios saved, raw;
    tcgetattr(STDIN_FILENO, &saved);
    raw = saved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    int key = readInputByte();
    if (key == ESCAPE) {
        skipEscapeSequence();
        key = NO_CHARACTER_KEY;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return key;
}

bool platformInputWaiting() { return (pollFor(STDIN_FILENO, POLLIN, 0) & (POLLIN | POLLHUP | POLLERR)) != 0; }

// ---------------------------------------------------------------------------
// Files.

void platformFlushToDisk(std::FILE* file) {
    if (std::fflush(file) == 0) fsync(fileno(file));
}

namespace {

// A new name in a folder is on the disk once the folder is; best effort, as
// for the file's own bytes.
void syncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool platformRenameOver(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    syncFolderOf(to);
    return true;
}

bool platformSameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return normalPath(a) == normalPath(b);
}

bool platformReadableByOthers(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0;
}

bool platformListenerReusesAddress() { return true; }

void platformKeepFromChildren(intptr_t handle) {
    const int flags = fcntl(int(handle), F_GETFD);
    if (flags >= 0) fcntl(int(handle), F_SETFD, flags | FD_CLOEXEC);
}

// Locked appends.

namespace {

// The end forced by the grace's alarm; it waits for a locked append's
// writing (appendLinesWhole).
volatile sig_atomic_t appendWriting = 0;
volatile sig_atomic_t endDueAfterAppend = 0;

// As the request's signal would have ended the process.
void endAtOnce() {
    if (appendWriting) endDueAfterAppend = 1;
    else _exit(128 + endSignal);
}

int flockRetried(int fd, int operation) {
    int result;
    while ((result = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return result;
}

bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Read and write for everyone the umask allows: a ledger is shared by the
// users of a station. A ledger made here is synced into its folder.
int openForAppend(const std::string& path) {
    constexpr int FLAGS = O_RDWR | O_APPEND | O_CLOEXEC;
    int fd = open(path.c_str(), FLAGS);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path.c_str(), FLAGS | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) syncFolderOf(path);
    else if (errno == EEXIST) fd = open(path.c_str(), FLAGS);   // another process made it first
    return fd;
}

// The part that went out is taken back: the file ends where it ended.
bool cutBack(int fd, off_t end) {
    const int reason = errno;
    if (ftruncate(fd, end) == 0) fsync(fd);
    errno = reason;
    return false;
}

// Under the lock the end cannot move: no other append runs. An end forced
// meanwhile (endAtOnce) waits until the lines are whole or taken back; the
// sync after it may be cut short, the lines are whole by then.
bool appendLinesWhole(int fd, const std::string& text) {
    struct stat file;
    if (fstat(fd, &file) != 0) return false;
    const off_t end = file.st_size;
    char last = '\n';
    if (end > 0 && pread(fd, &last, 1, end - 1) != 1) return false;
    appendWriting = 1;
    const bool written = writeAll(fd, last == '\n' ? text : "\n" + text) || cutBack(fd, end);
    appendWriting = 0;
    if (endDueAfterAppend) endAtOnce();
    return written && (fsync(fd) == 0 || cutBack(fd, end));
}

}  // namespace

bool platformAppendLocked(const std::string& path, const std::string& text) {
    int fd = openForAppend(path);
    if (fd < 0) return false;
    bool ok = flockRetried(fd, LOCK_EX) == 0 && (text.empty() || appendLinesWhole(fd, text));
    const int reason = errno;
    close(fd);   // releases the lock
    errno = reason;
    return ok;
}

std::string platformHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

uint32_t platformProcessId() { return uint32_t(getpid()); }

std::string platformExecutablePath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, size_t(n));
}

char platformPathSeparator() { return '/'; }

void platformIdle() {
    if (!endRequestsWatched)
        for (;;) pause();
    do pollUntilEnd(wakeRead, POLLIN, -1);
    while (endSignal == 0);
}

// ---------------------------------------------------------------------------
// Child processes and their pipes.

namespace {

// The stop requests wake platformWaitForPipes through the wake pipe.
volatile sig_atomic_t stopRequests = 0;

void onStopSignal(int) {
    stopRequests = stopRequests + 1;
    wake();
}

void drainWakePipe() {
    char drained[64];
    while (read(wakeRead, drained, sizeof drained) > 0) {
    }
}

bool makePipe(int ends[2]) { return pipe2(ends, O_CLOEXEC) == 0; }

void closeBoth(int ends[2]) {
    close(ends[0]);
    close(ends[1]);
}

// In the child, between fork and exec (we are one thread: the calls are
// safe). A process group of its own keeps the terminal's Ctrl+C from it; the
// kernel ends it when we end, however we end; the signals we catch or ignore
// take their usual effect in it again.
[[noreturn]] void becomeChild(pid_t parent, int input, int output, const std::vector<char*>& argv) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    struct sigaction usual {};
    usual.sa_handler = SIG_DFL;
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &usual, nullptr);
    // Close-on-exec: standard error is the child's only way to it.
    int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 || dup2(nothing, STDERR_FILENO) < 0)
        _exit(127);
    // Whatever else is open (another thread's socket or file that is not yet
    // close-on-exec): a worker that outlives us must hold none of it.
    closefrom(STDERR_FILENO + 1);
    execv(argv[0], argv.data());
    _exit(127);
}

}  // namespace

bool platformStartProcess(const std::string& program, const std::vector<std::string>& arguments,
                          StartedProcess& started) {
    // A child that has gone must not end us when we write its answer.
    signal(SIGPIPE, SIG_IGN);
    int input[2], output[2];
    if (!makePipe(input)) return false;
    if (!makePipe(output)) {
        closeBoth(input);
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) becomeChild(parent, input[0], output[1], argv);
    close(input[0]);
    close(output[1]);
    if (pid < 0) {
        close(input[1]);
        close(output[0]);
        return false;
    }
    fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
    started = {pid, input[1], output[0]};
    return true;
}

IoResult platformReadPipe(PipeHandle pipe, char* data, uint32_t length) {
    for (;;) {
        ssize_t n = read(int(pipe), data, length);
        if (n > 0) return {true, uint32_t(n)};
        if (n == 0) return {false, 0};
        if (errno == EINTR) continue;
        return {errno == EAGAIN, 0};
    }
}

bool platformWritePipe(PipeHandle pipe, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(int(pipe), text.data() + written, text.size() - written);
        if (n > 0) written += size_t(n);
        else if (n < 0 && errno != EINTR) return false;
    }
    return true;
}

void platformClosePipe(PipeHandle pipe) {
    if (pipe >= 0) close(int(pipe));
}

void platformWaitForPipes(const std::vector<PipeHandle>& pipes, uint32_t maxMilliseconds) {
    std::vector<pollfd> watched;
    for (PipeHandle pipe : pipes) watched.push_back({int(pipe), POLLIN, 0});
    if (wakeRead >= 0) watched.push_back({wakeRead, POLLIN, 0});
    // A signal that came before the poll has left its byte in the wake pipe.
    if (poll(watched.data(), watched.size(), int(maxMilliseconds)) > 0 && wakeRead >= 0 &&
        (watched.back().revents & POLLIN))
        drainWakePipe();
}

bool platformProcessEnded(ProcessHandle process, int& exitCode) {
    int status = 0;
    pid_t r;
    do r = waitpid(pid_t(process), &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != pid_t(process)) return false;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void platformEndProcess(ProcessHandle process) { kill(pid_t(process), SIGTERM); }

namespace {

// The grace of a run asked to end, in whole seconds for alarm().
constexpr unsigned END_GRACE_SECONDS = 5;

// A request after the first changes nothing: the grace runs from the first.
// (A child asked to end by its station gets the station's SIGTERM and then,
// as each of the station's threads ends, its parent-death SIGTERM again.)
void onEndSignal(int signal) {
    if (endSignal != 0) return;
    endSignal = signal;
    wake();
    alarm(END_GRACE_SECONDS);
}

void onGraceOver(int) { endAtOnce(); }

void catchSignals(std::initializer_list<int> signals, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // No SA_RESTART: a blocking call returns with EINTR and looks at the note.
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&action.sa_mask, signal);
    for (int signal : signals) sigaction(signal, &action, nullptr);
}

}  // namespace

void platformWatchEndRequests() {
    if (!openWakePipe()) return;
    endRequestsWatched = true;
    catchSignals({SIGINT, SIGTERM, SIGHUP}, onEndSignal);
    catchSignals({SIGALRM}, onGraceOver);
}

int platformEndRequest() { return endSignal == 0 ? 0 : 128 + endSignal; }

void platformWatchStopRequests() {
    openWakePipe();
    catchSignals({SIGINT, SIGTERM, SIGHUP}, onStopSignal);
}

int platformStopRequests() { return int(stopRequests); }

bool platformOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int platformTerminalColumns() {
    winsize size{};
    if (!platformOutputIsTerminal()) return 0;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

void platformEraseLines(int lines) {
    char text[32];
    if (lines > 0) std::snprintf(text, sizeof text, "\r\x1b[%dA\x1b[J", lines);
    else std::snprintf(text, sizeof text, "\r\x1b[J");
    std::fputs(text, stdout);
}

std::vector<std::string> platformArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::FILE* platformOpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::filesystem::path platformPath(const std::string& path) { return path; }

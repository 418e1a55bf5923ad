// Loaded into zr48-update (LD_PRELOAD) by the end-to-end tests: a pseudo-
// terminal answers the serial driver's settings requests as a USB serial
// adapter's driver would, and every request is written down, one line each,
// to the file named by ZR48_SERIAL_SHIM_LOG:
//   get PATH          TIOCGSERIAL
//   set PATH FLAGS    TIOCSSERIAL, the flags in hexadecimal
// Other requests and other files go to the system unchanged.
//
// With ZR48_SERIAL_SHIM_REFUSE_WRITE=HH:N, the N-th one-byte write of the
// byte HH (hexadecimal) to a pseudo-terminal fails (EIO) and writes nothing,
// as on a port that failed for that moment; every other write goes through.
#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The flags the pretended driver reports before any change.
constexpr int DRIVER_FLAGS = ASYNC_SKIP_TEST | ASYNC_BOOT_AUTOCONF;

int currentFlags = DRIVER_FLAGS;

std::string pathOf(int fd) {
    char link[64], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

void note(const std::string& line) {
    const char* file = std::getenv("ZR48_SERIAL_SHIM_LOG");
    if (!file) return;
    if (FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
    }
}

bool isTerminal(const std::string& path) { return path.compare(0, 9, "/dev/pts/") == 0; }

// The write to refuse, from ZR48_SERIAL_SHIM_REFUSE_WRITE; none when unset.
struct RefusedWrite {
    int byte = -1;
    int occurrence = 0;
    int seen = 0;
};

RefusedWrite& refusedWrite() {
    static RefusedWrite refused = [] {
        RefusedWrite r;
        unsigned byte = 0;
        const char* setting = std::getenv("ZR48_SERIAL_SHIM_REFUSE_WRITE");
        if (setting && std::sscanf(setting, "%x:%d", &byte, &r.occurrence) == 2) r.byte = int(byte & 0xFF);
        return r;
    }();
    return refused;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t length) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static Write system = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    RefusedWrite& refused = refusedWrite();
    if (refused.byte < 0 || length != 1 || *static_cast<const unsigned char*>(data) != refused.byte)
        return system(fd, data, length);
    const std::string path = pathOf(fd);
    if (!isTerminal(path) || ++refused.seen != refused.occurrence) return system(fd, data, length);
    note("refused write " + path);
    errno = EIO;
    return -1;
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    using Ioctl = int (*)(int, unsigned long, ...);
    static Ioctl system = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    if (request != TIOCGSERIAL && request != TIOCSSERIAL) return system(fd, request, argument);
    std::string path = pathOf(fd);
    if (!isTerminal(path)) return system(fd, request, argument);
    auto* serial = static_cast<serial_struct*>(argument);
    if (request == TIOCGSERIAL) {
        std::memset(serial, 0, sizeof *serial);
        serial->flags = currentFlags;
        note("get " + path);
    } else {
        currentFlags = serial->flags;
        char flags[16];
        std::snprintf(flags, sizeof flags, "%X", unsigned(serial->flags));
        note("set " + path + " " + flags);
    }
    return 0;
}

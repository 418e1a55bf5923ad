// Loaded into zr48-update (LD_PRELOAD) by the end-to-end tests: a pseudo-
// terminal answers the serial driver's settings requests as a USB serial
// adapter's driver would, and every request is written down, one line each,
// to the file named by ZR48_SERIAL_SHIM_LOG:
//   get PATH          TIOCGSERIAL
//   set PATH FLAGS    TIOCSSERIAL, the flags in hexadecimal
// Other requests and other files go to the system unchanged.
#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    using Ioctl = int (*)(int, unsigned long, ...);
    static Ioctl system = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    if (request != TIOCGSERIAL && request != TIOCSSERIAL) return system(fd, request, argument);
    std::string path = pathOf(fd);
    if (path.compare(0, 9, "/dev/pts/") != 0) return system(fd, request, argument);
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

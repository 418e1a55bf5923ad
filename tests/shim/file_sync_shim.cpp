// Loaded into zr48-update (LD_PRELOAD) by the end-to-end tests: writes down,
// one line each, to the file named by ZR48_SYNC_SHIM_LOG, what the program
// asks of the disk for its names:
//   rename TO          a file renamed into place
//   sync-folder PATH   fsync of a folder
//   slow-sync PATH     an fsync of a file made slow (below), as it begins
// and passes every call on to the system. With ZR48_SYNC_SHIM_SLOW_MS set,
// the fsync of every file whose path holds ZR48_SYNC_SHIM_SLOW_PATH first
// waits that long, signals or not, as a disk that is slow to answer (a
// ledger on a network share).
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string pathOf(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

void note(const std::string& line) {
    const char* file = std::getenv("ZR48_SYNC_SHIM_LOG");
    if (!file) return;
    if (std::FILE* log = std::fopen(file, "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

template <typename Function>
Function systemCall(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The whole wait, however many signals come meanwhile.
void waitMilliseconds(long milliseconds) {
    timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void slowDownIfAsked(const std::string& path) {
    const char* slowMs = std::getenv("ZR48_SYNC_SHIM_SLOW_MS");
    const char* slowPath = std::getenv("ZR48_SYNC_SHIM_SLOW_PATH");
    if (!slowMs || !slowPath || path.find(slowPath) == std::string::npos) return;
    note("slow-sync " + path);
    const int savedErrno = errno;
    waitMilliseconds(std::atol(slowMs));
    errno = savedErrno;
}

}  // namespace

extern "C" int fsync(int fd) {
    struct stat file;
    if (fstat(fd, &file) == 0 && S_ISDIR(file.st_mode)) note("sync-folder " + pathOf(fd));
    else slowDownIfAsked(pathOf(fd));
    return systemCall<int (*)(int)>("fsync")(fd);
}

extern "C" int rename(const char* from, const char* to) {
    const int result = systemCall<int (*)(const char*, const char*)>("rename")(from, to);
    if (result == 0) note(std::string("rename ") + to);
    return result;
}

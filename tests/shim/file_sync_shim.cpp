// Loaded into zr48-update (LD_PRELOAD) by the end-to-end tests: writes down,
// one line each, to the file named by ZR48_SYNC_SHIM_LOG, what the program
// asks of the disk for its names:
//   rename TO          a file renamed into place
//   sync-folder PATH   fsync of a folder
// and passes every call on to the system.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

extern "C" int fsync(int fd) {
    struct stat file;
    if (fstat(fd, &file) == 0 && S_ISDIR(file.st_mode)) note("sync-folder " + pathOf(fd));
    return systemCall<int (*)(int)>("fsync")(fd);
}

extern "C" int rename(const char* from, const char* to) {
    const int result = systemCall<int (*)(const char*, const char*)>("rename")(from, to);
    if (result == 0) note(std::string("rename ") + to);
    return result;
}

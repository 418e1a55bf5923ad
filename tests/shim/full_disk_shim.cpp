// Loaded into zr48-update (LD_PRELOAD) by the end-to-end tests: a disk that
// has filled up, for the files whose path (as the system names the open
// file, links resolved) matches the pattern ZR48_FULL_DISK_FILES (fnmatch:
// "/tmp/x/ledger.jsonl", "/tmp/x/reports/*.tmp"). Such a file may grow to
// ZR48_FULL_DISK_ROOM bytes (0 when unset): a write past that writes what
// still fits, and the next one fails with ENOSPC, as a full disk answers.
// The C library's streams write past any symbol a preload can take, so a
// stream opened for writing on such a file writes through the same limit.
// Every other file, and every other call, goes to the system unchanged.
#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string pathOf(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// How many more bytes the file behind `fd` may take; -1 for a file the disk
// is not full for.
long long roomLeft(int fd) {
    const char* pattern = std::getenv("ZR48_FULL_DISK_FILES");
    struct stat file;
    if (!pattern || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) return -1;
    if (fnmatch(pattern, pathOf(fd).c_str(), FNM_PATHNAME) != 0) return -1;
    const char* room = std::getenv("ZR48_FULL_DISK_ROOM");
    const long long size = room ? std::atoll(room) : 0;
    return size > file.st_size ? size - file.st_size : 0;
}

template <typename Function>
Function systemCall(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

ssize_t limitedWrite(int fd, const void* data, size_t count) {
    static const auto systemWrite = systemCall<ssize_t (*)(int, const void*, size_t)>("write");
    const long long room = count == 0 ? -1 : roomLeft(fd);
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (room > 0 && size_t(room) < count) count = size_t(room);
    return systemWrite(fd, data, count);
}

// A stream's writes, through the limit; the system's stream only holds the file.
ssize_t streamWrite(void* cookie, const char* data, size_t count) {
    const ssize_t written = limitedWrite(fileno(static_cast<std::FILE*>(cookie)), data, count);
    return written < 0 ? 0 : written;
}

int streamClose(void* cookie) { return std::fclose(static_cast<std::FILE*>(cookie)); }

std::FILE* limitedStream(std::FILE* stream, const char* mode) {
    if (!stream || !std::strpbrk(mode, "wa+") || roomLeft(fileno(stream)) < 0) return stream;
    cookie_io_functions_t calls{};
    calls.write = streamWrite;
    calls.close = streamClose;
    std::FILE* limited = fopencookie(stream, mode, calls);
    if (!limited) std::fclose(stream);
    return limited;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count) { return limitedWrite(fd, data, count); }

extern "C" std::FILE* fopen(const char* path, const char* mode) {
    static const auto systemOpen = systemCall<std::FILE* (*)(const char*, const char*)>("fopen");
    return limitedStream(systemOpen(path, mode), mode);
}

extern "C" std::FILE* fopen64(const char* path, const char* mode) {
    static const auto systemOpen = systemCall<std::FILE* (*)(const char*, const char*)>("fopen64");
    return limitedStream(systemOpen(path, mode), mode);
}

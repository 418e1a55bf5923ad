#include "records/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace {

// As many links in a row as Linux follows before it gives up (ELOOP).
constexpr int MOST_LINKS_FOLLOWED = 40;

// The file that `path` leads to, its symbolic links followed, also to a
// file that is not there yet: renaming over the link would put the file in
// the link's place.
std::string fileBehindLinks(const std::string& path) {
    std::filesystem::path file = platformPath(path);
    std::error_code error;
    for (int hop = 0; hop < MOST_LINKS_FOLLOWED && std::filesystem::is_symlink(file, error); ++hop) {
        const std::filesystem::path target = std::filesystem::read_symlink(file, error);
        if (error) break;
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return file.u8string();
}

}  // namespace

bool writeFileWhole(const std::string& path, const std::string& text, std::string& error) {
    const std::string file = fileBehindLinks(path);
    const std::string temporary = file + TEMPORARY_FILE_SUFFIX;
    std::FILE* stream = platformOpenFile(temporary, "wb");
    if (!stream) {
        error = std::strerror(errno);
        return false;
    }
    const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (whole) platformFlushToDisk(stream);
    // A full disk shows when the stream's buffer goes out; the stream keeps
    // that error, and its close does not tell it again: the empty file
    // would replace the last whole one.
    bool written = whole && !std::ferror(stream);
    int reason = written ? 0 : errno;
    if (std::fclose(stream) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (written && platformRenameOver(temporary, file)) return true;
    error = written ? platformErrorText(platformLastError()) : reason ? std::strerror(reason) : "write failed";
    std::error_code ignored;
    std::filesystem::remove(platformPath(temporary), ignored);
    return false;
}

bool isStream(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::status(platformPath(path), error).type();
    return type == std::filesystem::file_type::character || type == std::filesystem::file_type::fifo ||
           type == std::filesystem::file_type::socket;
}

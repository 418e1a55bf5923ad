#include "records/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

bool writeFileWhole(const std::string& path, const std::string& text, std::string& error) {
    const std::string temporary = path + TEMPORARY_FILE_SUFFIX;
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (written) platformFlushToDisk(file);
    if (std::fclose(file) != 0) written = false;
    if (written && platformRenameOver(temporary, path)) return true;
    error = written ? platformErrorText(platformLastError()) : "write failed";
    std::remove(temporary.c_str());
    return false;
}

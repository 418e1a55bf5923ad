/*
 * Turns a path into comparable text, through the file system or, failing that, by spelling alone.
 */
#include "platform/path_text.h"

#include "platform/platform.h"

#include <filesystem>
#include <system_error>

std::string normalPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(platformPath(path), error);
    const std::filesystem::path normal = std::filesystem::weakly_canonical(absolute, error);
    // On error `normal` is empty; /a/b/../c then becomes /a/c even if b is a link.
    return (error ? absolute.lexically_normal() : normal).u8string();
}

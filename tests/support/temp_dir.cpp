/*
 * Gives a test a directory with a random name under the system's temporary path, and deletes it
 * with its content on destruction. File names passed in are taken relative to it, and files are
 * read and written in binary mode.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

TempDir::TempDir(bool enter) {
    std::random_device random;
    fs::path p = fs::temp_directory_path() / ("zr48-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(p);
    path_ = p.string();
    if (enter) {
        previous_ = fs::current_path().string();
        fs::current_path(p);
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Leave the directory before deleting it, as some platforms refuse to remove the working
    // directory. The error codes keep the destructor from throwing.
    if (!previous_.empty()) fs::current_path(previous_, ignored);
    fs::remove_all(path_, ignored);
}

bool TempDir::makeSubdirectory(const std::string& name) const { return fs::create_directory(fs::path(path_) / name); }

void TempDir::writeFile(const std::string& name, const std::string& content) const {
    std::ofstream out(fs::path(path_) / name, std::ios::binary);
    out << content;
}

std::string TempDir::readFile(const std::string& name) const {
    std::ifstream in(fs::path(path_) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

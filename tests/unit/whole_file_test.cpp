// A file written whole: put in place of the old one in one step, never a
// part of either, nothing left beside it, and the old one kept when the new
// one cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/whole_file.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(WholeFile, ReplacesTheFileAndLeavesNothingBesideIt) {
    TempDir dir;
    const std::string path = dir.path() + "/run.json";
    std::string error;
    ASSERT_TRUE(writeFileWhole(path, "{\"step\": 1, \"longer\": true}\n", error)) << error;
    ASSERT_TRUE(writeFileWhole(path, "{\"step\": 2}\n", error)) << error;
    EXPECT_EQ(dir.readFile("run.json"), "{\"step\": 2}\n");
    EXPECT_FALSE(exists(path + TEMPORARY_FILE_SUFFIX));
}

#ifndef _WIN32
// The new text is a new file put in the old one's place, not the old one
// emptied and written again: a reader that opened it before reads it whole.
TEST(WholeFile, ReaderOfTheOldFileReadsItWhole) {
    TempDir dir;
    const std::string path = dir.path() + "/run.json";
    std::string error;
    ASSERT_TRUE(writeFileWhole(path, "{\"step\": 1}\n", error)) << error;
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(writeFileWhole(path, "{\"step\": 2}\n", error)) << error;
    char text[64] = {};
    const ssize_t n = read(reader, text, sizeof text - 1);
    close(reader);
    EXPECT_EQ(std::string(text, n > 0 ? size_t(n) : 0), "{\"step\": 1}\n");
    EXPECT_EQ(dir.readFile("run.json"), "{\"step\": 2}\n");
}

// A disk that fills up under the new text (/dev/full, behind the temporary
// name): the stream's write fails when its buffer goes out, and the old file
// stays, with the system's reason.
TEST(WholeFile, FullDiskLeavesTheOldFileAndSaysWhy) {
    TempDir dir;
    const std::string path = dir.path() + "/run.json";
    std::string error;
    ASSERT_TRUE(writeFileWhole(path, "{\"step\": 1}\n", error)) << error;
    ASSERT_EQ(symlink("/dev/full", (path + TEMPORARY_FILE_SUFFIX).c_str()), 0);
    EXPECT_FALSE(writeFileWhole(path, "{\"step\": 2}\n", error));
    EXPECT_EQ(error, "No space left on device");
    EXPECT_FALSE(std::filesystem::is_symlink(path + TEMPORARY_FILE_SUFFIX));
    // Not /dev/full in the old file's place, which a reader would read for ever.
    ASSERT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(dir.readFile("run.json"), "{\"step\": 1}\n");
}
#endif

TEST(WholeFile, FileThatCannotBeWrittenLeavesWhatWasThere) {
    TempDir dir;
    ASSERT_TRUE(dir.makeSubdirectory("a folder"));
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"in a folder that is not there", dir.path() + "/missing/run.json"},
        // Written beside it, but a file cannot take a folder's place.
        {"a folder's name", dir.path() + "/a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(writeFileWhole(c.path, "{}\n", error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(exists(c.path + TEMPORARY_FILE_SUFFIX));
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a folder"));
}

}  // namespace

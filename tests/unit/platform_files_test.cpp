// Whether two paths name one file, as --report and --log must not: the
// same file on the disk when it exists, the same path otherwise, with each
// system's rules for names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

#ifdef _WIN32
constexpr bool NAMES_IGNORE_CASE = true;
#else
constexpr bool NAMES_IGNORE_CASE = false;
#endif

TEST(PlatformSameFile, SpellingsOfOnePathBeforeAndAfterTheFileExists) {
    TempDir dir(true);
    ASSERT_TRUE(dir.makeSubdirectory("sub"));
    struct Case {
        const char* name;
        std::string a, b;
        bool same;
    } cases[] = {
        {"one name", "run.txt", "run.txt", true},
        {"steps . and ..", "run.txt", "sub/.././run.txt", true},
        {"absolute and relative", dir.path() + "/run.txt", "run.txt", true},
        {"doubled separator", "sub//run.txt", "sub/run.txt", true},
        {"two names", "run.txt", "run.json", false},
        {"one name in two folders", "run.txt", "sub/run.txt", false},
        {"letters in another case", "RUN.txt", "run.txt", NAMES_IGNORE_CASE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platformSameFile(c.a, c.b), c.same) << "neither there";
        dir.writeFile(c.a, "a");
        dir.writeFile(c.b, "b");
        EXPECT_EQ(platformSameFile(c.a, c.b), c.same) << "both there";
        std::filesystem::remove(c.a);
        std::filesystem::remove(c.b);
    }
}

#ifndef _WIN32
TEST(PlatformSameFile, LinksNameTheFileTheyLeadTo) {
    TempDir dir(true);
    dir.writeFile("run.txt", "log");
    std::filesystem::create_symlink("run.txt", "symbolic.txt");
    std::filesystem::create_hard_link("run.txt", "hard.txt");
    EXPECT_TRUE(platformSameFile("symbolic.txt", "run.txt"));
    EXPECT_TRUE(platformSameFile("hard.txt", "run.txt"));
    // A link to the folder: the file is not there yet, the folder is.
    std::filesystem::create_directory("real");
    std::filesystem::create_directory_symlink("real", "linked");
    EXPECT_TRUE(platformSameFile("linked/new.txt", "real/new.txt"));
    EXPECT_FALSE(platformSameFile("linked/new.txt", "real/other.txt"));
}
#endif

}  // namespace

// A fresh temporary directory for one test, removed afterwards; optionally
// the working directory while it lives.
#pragma once
#include <string>

class TempDir {
public:
    explicit TempDir(bool enter = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    bool makeSubdirectory(const std::string& name) const;
    void writeFile(const std::string& name, const std::string& content) const;
    // The whole content of a file in it; "" when there is none.
    std::string readFile(const std::string& name) const;

private:
    std::string path_;
    std::string previous_;
};

// A build of the project in a folder of its own with other settings, for the
// tests that need the programs built another way (another package, another
// language). Linux only.
#pragma once
#include <string>
#include <vector>

struct ExtraBuild {
    std::string cmake;       // the cmake program
    std::string sourceDir;
    std::string buildDir;
    std::string generator;
    std::vector<std::string> settings;  // -D options
    std::vector<std::string> targets;
};

// Configures and builds once; a later call finds it done. CTest runs tests
// in processes of their own, often at once: one build at a time in the
// folder, under a lock. "" when it built, else what went wrong.
std::string buildOnce(const ExtraBuild& build);

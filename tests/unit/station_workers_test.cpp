// What a station hands on to each worker: the asking again after the update
// is on unless the station was told --no-verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "station/workers.h"

namespace {

bool hasWord(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(StationWorkers, EveryWorkerVerifiesUnlessTheStationWasToldNotTo) {
    WorkerSettings settings;
    settings.program = "zr48-update";
    setWorkerSettings(settings);
    std::vector<std::string> words = workerArguments("/dev/ttyUSB0", "", "unit.log");
    EXPECT_TRUE(hasWord(words, "--verify"));
    EXPECT_TRUE(hasWord(words, "--batch"));

    settings.verify = false;
    setWorkerSettings(settings);
    words = workerArguments("/dev/ttyUSB0", "", "unit.log");
    EXPECT_FALSE(hasWord(words, "--verify"));
    setWorkerSettings(WorkerSettings());
}

}  // namespace

// What a station hands on to each worker: the asking again after the update
// is on unless the station was told --no-verify; what the unit reported in
// another slot reaches the worker that verifies it whole, and no other line
// of the station's reads as it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/verification_elsewhere.h"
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

TEST(StationWorkers, TheUnitsAnswerInAnotherSlotIsReadBackWholeAndNothingElseIsTakenForIt) {
    const AnswerElsewhere sent = {"ZR-000000F1", "3.2", "1.4", "/dev/serial/by-path/cradle 2"};
    std::string line = answeredElsewhereLine(sent);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    AnswerElsewhere read;
    ASSERT_TRUE(readAnsweredElsewhere(line, read));
    EXPECT_EQ(read.serial, sent.serial);
    EXPECT_EQ(read.software, sent.software);
    EXPECT_EQ(read.bootloader, sent.bootloader);
    EXPECT_EQ(read.port, sent.port) << "a port's name with a blank";
    for (const char* other : {"Y", "N already updated 2026-12-16T13:04:53.123Z", "-", "", "V ZR-000000F1 3.2 1.4"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(readAnsweredElsewhere(other, read));
    }
}

}  // namespace

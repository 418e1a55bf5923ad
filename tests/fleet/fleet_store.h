// The fleet's store in this process against a PostgreSQL server of the
// test's own: the schema made, stations added with their tokens, and ledger
// lines made to order.
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/postgres_server.h"
#include "records/utc_time.h"

class FleetStore : public ::testing::Test {
protected:
    void SetUp() override;
    // A new station's token; the test fails when it cannot be added.
    std::string station(const std::string& name);

    PostgresServer server;
};

// A ledger line as the updater writes it: a started or ended line of
// `attempt` on `serial`, started `startAgo` seconds ago (UTC now), ended ten
// seconds later with `result` and, when failed, `error` as its first error line.
struct MadeLine {
    const char* record = "ended";
    std::string attempt = "";
    std::string serial = "ZR-10000001";
    std::string result = "passed";
    std::string package = "5d41402abc4b2a76b9719d911017c592aaf9c4bd7a0f0a2d0c5e2c1b0a9f8e7d";
    std::string slot = "cradle 1";
    int startAgo = 60;
    std::string error = "";
    WallTime start = {};   // when set, in place of startAgo
};
std::string madeLine(const MadeLine& line);
// Lines of a made ledger (tests/harness/ledger_maker), each with its line end.
std::vector<std::string> ledgerLines(const std::string& text);

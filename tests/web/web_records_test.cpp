// The ledger's downloads of a big ledger: /records.csv is made apart from the
// thread that answers the page, so /api/station is answered while the CSV is
// still being made, and the CSV comes whole, byte for byte what
// --export-csv prints.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "harness/http_client.h"
#include "harness/ledger_maker.h"
#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

constexpr int START_MS = 60000;
// Some 75 MB: reading it takes the station a second or more.
constexpr uint64_t BIG_LEDGER_ATTEMPTS = 60000;

bool dataWaiting(int fd) {
    pollfd poller{fd, POLLIN, 0};
    return poll(&poller, 1, 0) > 0;
}

TEST(WebRecords, ThePageIsAnsweredWhileTheCsvOfABigLedgerIsMade) {
    TempDir dir;
    ASSERT_TRUE(makeLedger(dir.path() + "/ledger.jsonl", BIG_LEDGER_ATTEMPTS));
    StationRack rack(dir.path());
    rack.startStation({"--records", "ledger.jsonl", "--web", "0", "--port", rack.addEmptyPort()}, false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int port = pagePortIn(rack.station.output);
    ASSERT_GT(port, 0);

    const int csv = connectToPort(port);
    ASSERT_GE(csv, 0);
    const std::string request = "GET /records.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(csv, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const HttpReply station = httpGet(port, "/api/station");
    EXPECT_EQ(station.status, 200);
    EXPECT_FALSE(dataWaiting(csv)) << "the CSV came before the page was answered";

    std::string reply;
    char piece[65536];
    for (ssize_t got; (got = read(csv, piece, sizeof piece)) > 0;) reply.append(piece, size_t(got));
    close(csv);
    const size_t headEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.substr(0, headEnd);
    std::string body;
    EXPECT_TRUE(dechunked(reply.substr(headEnd + 4), body));

    ProcessOptions exportRun;
    exportRun.arguments = {"--export-csv", "--records", dir.path() + "/ledger.jsonl"};
    std::string exported;
    ASSERT_EQ(runToEnd(ZR48_UPDATE_BIN, exportRun, exported, START_MS), 0);
    EXPECT_GT(exported.size(), BIG_LEDGER_ATTEMPTS * 100);
    EXPECT_TRUE(body == exported) << body.size() << " bytes against " << exported.size();
}

}  // namespace

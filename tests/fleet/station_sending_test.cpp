// The station's ledger sent to the real zr48-fleet on a real PostgreSQL: the
// fleet away and back, an acknowledgement lost to SIGKILL, a token refused,
// TLS with the factory's own CA, a restart that resumes and a ledger
// replaced. Between the station and the fleet a recording relay that can
// hold the fleet's answers back.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fleet/fleet_program.h"
#include "harness/http_client.h"
#include "harness/ledger_maker.h"
#include "harness/postgres_server.h"
#include "harness/process.h"
#include "harness/station_rack.h"
#include "harness/test_certificates.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs real stations against a real fleet server and compares three views of the sending: the
// requests a relay noted, the rows in the fleet's database and the place file beside the station's
// ledger. Most tests first make the fleet ready, which also yields the station's token, then write
// a ledger, start the station and poll until the views agree. The relay's own thread forwards one
// request at a time and notes it with the fleet's reply before the station can get an answer.
// Stations are ended before their final place is read, since the last sending happens at the end.
constexpr int WAIT_MS = 30000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The condition is asked before the clock, so it is tried at least once, and a true answer counts
// even when it comes late.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = WAIT_MS) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Binding to port 0 lets the kernel choose a free port; getsockname reads which one it chose, and
// the socket is closed so that a server can bind that number.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Counts line breaks, so a last line without one is not counted.
size_t lineCount(const std::string& text) {
    size_t count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

// zr48-fleet on a port that stays its own across a stop and a start.
class Fleet {
public:
    // The port is chosen here, once, and not in start(), so a URL given to a station stays right
    // after the fleet has been stopped and started.
    Fleet(const PostgresServer& database, std::vector<std::string> tls = {})
        : database_(database.connection()), tls_(std::move(tls)), port_(freePort()) {}
    ~Fleet() { stop(); }
    // True once the server has printed that it serves, so a caller may connect straight away. A
    // second call replaces child_, and with it the output of the earlier run.
    bool start() {
        ProcessOptions options;
        options.arguments = {"--db", database_, "--listen", "127.0.0.1:" + std::to_string(port_)};
        options.arguments.insert(options.arguments.end(), tls_.begin(), tls_.end());
        child_ = startProcess(ZR48_FLEET_BIN, options);
        return waitForOutput(child_, "zr48-fleet: serving at", 20000);
    }
    // Returns at once when there is no process or its exit has been seen, so the destructor may
    // follow a stop() made by a test. A server that ignores SIGTERM for 10 seconds is killed.
    void stop() {
        if (child_.pid <= 0 || child_.exited) return;
        kill(child_.pid, SIGTERM);
        if (!waitForExit(child_, 10000)) killProcess(child_);
    }
    int port() const { return port_; }
    const std::string& output() const { return child_.output; }

private:
    std::string database_;
    std::vector<std::string> tls_;
    int port_;
    ChildProcess child_;
};

// Passes each request on to the fleet and notes it with the fleet's answer;
// while holding, the answer is kept back and the connection left open, as a
// station killed before its acknowledgement came would have left it.
class Relay {
public:
    // The socket listens before the thread starts, so a station may connect as soon as the
    // constructor returns; its connection waits in the backlog until serve() accepts it.
    explicit Relay(int fleetPort) : fleetPort_(fleetPort) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread uses listener_ and held_, so it is joined before either is closed. When idle it
    // sees ending_ within about 50 ms; a request in progress is finished first.
    ~Relay() {
        ending_ = true;
        thread_.join();
        close(listener_);
        for (int fd : held_) close(fd);
    }
    int port() const { return port_; }
    // Read after the fleet has answered a request, so it also governs one already under way.
    // Switching it off does not answer the connections held so far; they stay open until the relay
    // ends.
    void hold(bool on) { holding_ = on; }
    struct Exchange {
        std::string body;   // the batch
        int status = 0;     // the fleet's answer
        json reply;
    };
    // Returns a copy made under the lock, so a test can go through it while the thread adds more.
    std::vector<Exchange> exchanges() const {
        std::lock_guard<std::mutex> lock(lock_);
        return exchanges_;
    }
    size_t count() const { return exchanges().size(); }
    // The lines of every batch sent, in order.
    std::string linesSent(size_t from = 0) const {
        std::string lines;
        const std::vector<Exchange> all = exchanges();
        // `from` is an earlier count(): after 3 exchanges, linesSent(3) begins with the fourth.
        // Refused batches are included, as the status is not looked at.
        for (size_t i = from; i < all.size(); ++i) lines += all[i].body;
        return lines;
    }

private:
    // One connection is handled to its end before the next is accepted, which keeps the exchanges
    // in the order they were made. The 50 ms limit on poll lets the loop look at ending_ when no
    // station connects.
    void serve() {
        while (!ending_) {
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client >= 0) relay(client);
        }
    }
    // Reads until the head and the announced body are there: a head of 120 bytes, its blank line
    // of 4 and a content-length of 30 make 154 bytes. If the peer closes, or is silent for 10
    // seconds, what has come so far is returned.
    static std::string readRequest(int fd) {
        std::string text;
        char piece[65536];
        for (;;) {
            const size_t headEnd = text.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = text.substr(0, headEnd);
                // Header names may be written in either case, so a lowered copy of the head is
                // searched; the body in `text` keeps its bytes.
                for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
                const size_t at = head.find("content-length:");
                // 15 is the length of "content-length:", and stoul skips the space after it.
                // Without the header the body counts as empty and the request ends with its head.
                const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
                if (text.size() >= headEnd + 4 + length) return text;
            }
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 10000) <= 0) return text;
            const ssize_t got = read(fd, piece, sizeof piece);
            if (got <= 0) return text;
            text.append(piece, size_t(got));
        }
    }
    // The fleet is asked first, then the exchange is noted, then the station is answered. So when
    // count() rises the fleet has already replied, and when the station acts on an answer its
    // exchange can be found.
    void relay(int client) {
        const std::string request = readRequest(client);
        const HttpReply reply = httpExchange(fleetPort_, request);
        Exchange exchange;
        const size_t bodyAt = request.find("\r\n\r\n");
        exchange.body = bodyAt == std::string::npos ? "" : request.substr(bodyAt + 4);
        exchange.status = reply.status;
        // With exceptions off, a reply that is not JSON gives a discarded value; a throw here
        // would leave the thread's function and end the whole test program.
        exchange.reply = json::parse(reply.body, nullptr, false);
        {
            std::lock_guard<std::mutex> lock(lock_);
            exchanges_.push_back(exchange);
        }
        // The descriptor is kept, not closed: a closed connection would tell the station that its
        // request had failed, while an open one leaves it waiting.
        if (holding_) {
            held_.push_back(client);
            return;
        }
        // Status 0 stands for no reply from the fleet. Closing without a byte passes that on to
        // the station as a failed request, not as an HTTP answer.
        if (reply.status == 0) {
            close(client);
            return;
        }
        const std::string answer = "HTTP/1.1 " + std::to_string(reply.status) +
                                   " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        (void)!write(client, answer.data(), answer.size());
        close(client);
    }

    int fleetPort_, listener_ = -1, port_ = 0;
    std::atomic<bool> ending_{false}, holding_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<Exchange> exchanges_;
    // Touched by the relay's thread until the destructor has joined it, so it needs no lock.
    std::vector<int> held_;
};

// A station's folder: its ledger, its token at the fleet, an empty cradle.
struct Station {
    TempDir dir;
    // The order of the members matters: rack is built from dir, and emptyPort from rack.
    StationRack rack{dir.path()};
    std::string emptyPort = rack.addEmptyPort();
    std::string ledger() const { return dir.path() + "/ledger.jsonl"; }
    // The station's own note of how far the fleet has acknowledged the ledger, kept beside it;
    // placeOffset() reads the number out of this text.
    std::string place() const { return dir.readFile("ledger.jsonl.fleet"); }
    void token(const std::string& text) {
        dir.writeFile("token", text + "\n");
        chmod((dir.path() + "/token").c_str(), 0600);
    }
    // The ledger and the token are named relative to the station's folder. It may be called again
    // after end() or a kill, and then goes on with the ledger and place file left there.
    void start(const std::string& url, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--port", emptyPort, "--records", "ledger.jsonl",
                                              "--fleet", url, "--fleet-token", "token"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        rack.startStation(arguments, false);
    }
    // The port of its page (--web 0); 0 when it shows none.
    int pagePort() {
        if (!waitForOutput(rack.station, "the station's page is at http://", WAIT_MS)) return 0;
        // Output can arrive in pieces; waiting for the slash and line break that close the address
        // keeps a port number from being read half complete.
        waitForOutput(rack.station, "/\n", WAIT_MS);
        return pagePortIn(rack.station.output);
    }
    // Ctrl+C: it ends, after its last sending.
    bool end() {
        kill(rack.station.pid, SIGINT);
        return waitForExit(rack.station, WAIT_MS);
    }
};

// Text that is not a JSON object, or has no offset, gives 0, the same as nothing acknowledged. The
// offset counts bytes of the ledger, which is why the tests compare it with size().
uint64_t placeOffset(const std::string& placeText) {
    const json place = json::parse(placeText, nullptr, false);
    return place.is_object() ? place.value("offset", uint64_t(0)) : 0;
}

// The database is declared first because the fleet takes its connection from it, and it therefore
// outlives the fleet at the end. ready() has to succeed before token holds anything or the URL is
// served.
struct FleetSite {
    PostgresServer database;
    Fleet fleet{database};
    std::string token;
    bool ready() {
        if (!database.ready() || !fleet.start()) return false;
        token = addedStation(database.connection(), "line-1");
        return !token.empty();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(fleet.port()); }
    // The attempts the fleet holds.
    std::string attempts() {
        const std::string rows = database.query("SELECT count(*) FROM attempts");
        return rows.substr(0, rows.find('\n'));
    }
    // "attempts|started|ended" as the fleet holds them.
    std::string held() {
        // count(column) leaves out nulls, so an attempt whose ended line has not come yet reads
        // "1|1|0".
        const std::string rows = database.query("SELECT count(*), count(started), count(ended) FROM attempts");
        return rows.substr(0, rows.find('\n'));
    }
};


// One station folder goes through four starts: a long ledger with a line appended while running, a
// restart with nothing new, a longer ledger in its place and a shorter one. Attempts add up in the
// fleet as 600, 601, 603 and 604, while linesSent() shows exactly which bytes were sent.
TEST(StationSending, ARestartResumesAndSendsNothingTwiceAndAReplacedLedgerGoesAgainFromItsStart) {
    FleetSite site;
    ASSERT_TRUE(site.ready()) << site.database.error() << site.fleet.output();
    Relay relay(site.fleet.port());
    const std::string relayUrl = "http://127.0.0.1:" + std::to_string(relay.port());
    Station station;
    station.token(site.token);
    // More than 1000 lines: a batch of 1000, then the rest.
    const std::string first = madeLedgerText(600, "pc-a");
    station.dir.writeFile("ledger.jsonl", first);

    station.start(relayUrl, {"--web", "0"});
    ASSERT_TRUE(waitUntil([&] { return site.attempts() == "600"; })) << site.attempts() << station.rack.station.output;
    ASSERT_GE(relay.count(), 2u);
    // An attempt takes two lines here, so 600 attempts are 1200 lines: a batch of 1000 and the 200
    // left over.
    EXPECT_EQ(lineCount(relay.exchanges()[0].body), 1000u);
    // The rows are in the database before the acknowledgement is back at the station, so the place
    // is waited for and not read at once.
    ASSERT_TRUE(waitUntil([&] { return placeOffset(station.place()) == first.size(); })) << station.place();
    const int page = station.pagePort();
    ASSERT_NE(page, 0) << station.rack.station.output;
    ASSERT_TRUE(waitUntil([&] {
        const json shown = json::parse(httpGet(page, "/api/station").body, nullptr, false);
        // The type is checked before get<std::string>(), which would throw on anything but a
        // string.
        return shown.is_object() && shown["fleet"].is_string() &&
               shown["fleet"].get<std::string>().rfind("fleet: all sent ", 0) == 0;
    }));
    // A line that another process appends goes too, and nothing before it again.
    const std::string more = madeLedgerText(1, "pc-b");
    {
        std::ofstream append(station.ledger(), std::ios::app | std::ios::binary);
        append << more;
    }
    ASSERT_TRUE(waitUntil([&] { return site.attempts() == "601"; })) << site.attempts();
    ASSERT_TRUE(station.end()) << station.rack.station.output;
    EXPECT_TRUE(contains(station.rack.station.output, "fleet: all sent ")) << station.rack.station.output;
    // Equal text means that no line was left out, sent twice or sent out of order, across the
    // first 1200 lines and the appended ones.
    EXPECT_EQ(relay.linesSent(), first + more);

    // Started again: nothing is waiting, nothing is sent.
    const size_t before = relay.count();
    station.start(relayUrl);
    ASSERT_TRUE(waitForOutput(station.rack.station, "fleet: all sent", WAIT_MS)) << station.rack.station.output;
    ASSERT_TRUE(station.end());
    EXPECT_EQ(relay.count(), before);

    // A ledger put in its place (restored from elsewhere, longer than the
    // part acknowledged) is sent again from its first line; the fleet knows
    // the lines it holds.
    const std::string replaced = madeLedgerText(2, "pc-c") + first;
    station.dir.writeFile("ledger.jsonl", replaced);
    station.start(relayUrl);
    // Two attempts are new and the 600 of `first` are known, so 601 becomes 603. The one from pc-b
    // is no longer in the ledger, but the fleet keeps it.
    ASSERT_TRUE(waitUntil([&] { return site.attempts() == "603"; })) << site.attempts();
    ASSERT_TRUE(station.end());
    EXPECT_EQ(relay.linesSent(before), replaced);
    EXPECT_EQ(placeOffset(station.place()), replaced.size());

    // A ledger cut short of the part acknowledged: sent again from its start too.
    const size_t beforeCut = relay.count();
    const std::string cut = madeLedgerText(1, "pc-d");
    station.dir.writeFile("ledger.jsonl", cut);
    station.start(relayUrl);
    ASSERT_TRUE(waitUntil([&] { return site.attempts() == "604"; })) << site.attempts();
    ASSERT_TRUE(station.end());
    EXPECT_EQ(relay.linesSent(beforeCut), cut);
    EXPECT_EQ(placeOffset(station.place()), cut.size());
}

// Holds the answer back so that the fleet has the rows while the station does not know it, then
// kills the station in that state. The second run must send the same batch again without adding a
// row.
TEST(StationSending, AnAcknowledgementLostToSigkillIsSentAgainAndHeldOnce) {
    FleetSite site;
    ASSERT_TRUE(site.ready()) << site.database.error() << site.fleet.output();
    Relay relay(site.fleet.port());
    relay.hold(true);
    Station station;
    station.token(site.token);
    const std::string ledger = madeLedgerText(3, "pc-a");
    station.dir.writeFile("ledger.jsonl", ledger);
    station.start("http://127.0.0.1:" + std::to_string(relay.port()));
    // The fleet has taken the batch; its answer has not reached the station.
    ASSERT_TRUE(waitUntil([&] { return relay.count() == 1; }));
    EXPECT_EQ(relay.exchanges()[0].status, 200);
    EXPECT_EQ(site.held(), "3|3|3");
    kill(station.rack.station.pid, SIGKILL);
    ASSERT_TRUE(waitForExit(station.rack.station, WAIT_MS));
    // The place moves with the acknowledgement, not with the sending, so after the kill it still
    // stands at the start and the batch will be repeated.
    EXPECT_EQ(placeOffset(station.place()), 0u) << station.place();

    // Lets the second run get its answer; the first run's connection stays held and unanswered.
    relay.hold(false);
    station.start("http://127.0.0.1:" + std::to_string(relay.port()));
    ASSERT_TRUE(waitUntil([&] { return placeOffset(station.place()) == ledger.size(); })) << station.place();
    ASSERT_TRUE(station.end());
    const std::vector<Relay::Exchange> exchanges = relay.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[1].body, ledger);
    // Three attempts of two lines each make 6 known lines, and none is accepted as new.
    EXPECT_EQ(exchanges[1].reply, json::parse(R"({"accepted":0,"known":6})"));
    EXPECT_EQ(site.held(), "3|3|3");
}

TEST(StationSending, ATokenRefusedStopsTheSendingSaysSoAndDropsNothing) {
    FleetSite site;
    ASSERT_TRUE(site.ready()) << site.database.error() << site.fleet.output();
    Relay relay(site.fleet.port());
    Station station;
    station.token("not-the-stations-token");
    const std::string ledger = madeLedgerText(2, "pc-a");
    station.dir.writeFile("ledger.jsonl", ledger);
    station.start("http://127.0.0.1:" + std::to_string(relay.port()), {"--web", "0"});
    ASSERT_TRUE(waitUntil([&] { return relay.count() == 1; }));
    EXPECT_EQ(relay.exchanges()[0].status, 401);
    const int page = station.pagePort();
    ASSERT_NE(page, 0) << station.rack.station.output;
    // Two attempts give the four lines waiting. The text is compared whole with the page and later
    // looked for in the output.
    const std::string stopped = "fleet: sending stopped, token refused (4 lines waiting)";
    ASSERT_TRUE(waitUntil([&] {
        const json shown = json::parse(httpGet(page, "/api/station").body, nullptr, false);
        return shown.is_object() && shown["fleet"] == stopped;
    }));
    // Stopped: not tried again, however long it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(relay.count(), 1u);
    ASSERT_TRUE(station.end());
    EXPECT_TRUE(contains(station.rack.station.output, stopped)) << station.rack.station.output;
    EXPECT_EQ(station.dir.readFile("ledger.jsonl"), ledger);
    EXPECT_EQ(site.held(), "0|0|0");

    // The refusal lasts no longer than the run: with the right token in the same file, a new start
    // sends the lines that were waiting.
    station.token(site.token);
    station.start("http://127.0.0.1:" + std::to_string(relay.port()));
    ASSERT_TRUE(waitUntil([&] { return site.held() == "2|2|2"; })) << site.held();
    ASSERT_TRUE(station.end());
}

// A batch the fleet refuses as a whole (a line that is no ledger line) is
// not sent again and again: the sending stops there and says why.
TEST(StationSending, ABatchRefusedStopsTheSendingWithTheFleetsReason) {
    FleetSite site;
    ASSERT_TRUE(site.ready()) << site.database.error() << site.fleet.output();
    Relay relay(site.fleet.port());
    Station station;
    station.token(site.token);
    // The first two lines are good and the third is not. The fleet takes a batch whole or not at
    // all, so attempts() must still be "0" at the end.
    const std::string ledger = madeLedgerText(1, "pc-a") + "not a ledger line\n";
    station.dir.writeFile("ledger.jsonl", ledger);
    station.start("http://127.0.0.1:" + std::to_string(relay.port()));
    ASSERT_TRUE(waitUntil([&] { return relay.count() == 1; }));
    EXPECT_EQ(relay.exchanges()[0].status, 400);
    ASSERT_TRUE(waitForOutput(station.rack.station, "fleet: sending stopped, 400 ", WAIT_MS))
        << station.rack.station.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(relay.count(), 1u);
    ASSERT_TRUE(station.end());
    EXPECT_EQ(station.dir.readFile("ledger.jsonl"), ledger);
    EXPECT_EQ(site.attempts(), "0");
}

TEST(StationSending, TlsIsCheckedAgainstTheFactorysCaWhichFleetCaAdds) {
    TempDir certificates;
    const TestCertificates made = makeTestCertificates(certificates.path(), "127.0.0.1");
    ASSERT_EQ(made.error, "");
    PostgresServer database;
    ASSERT_TRUE(database.ready()) << database.error();
    Fleet fleet(database, {"--tls-cert", made.cert, "--tls-key", made.key});
    ASSERT_TRUE(fleet.start()) << fleet.output();
    const std::string token = addedStation(database.connection(), "line-1");
    ASSERT_FALSE(token.empty());
    const std::string url = "https://127.0.0.1:" + std::to_string(fleet.port());
    Station station;
    station.token(token);
    const std::string ledger = madeLedgerText(2, "pc-a");
    station.dir.writeFile("ledger.jsonl", ledger);
    // Stands in for FleetSite::attempts(), as this test builds its own Fleet with the TLS options.
    auto held = [&] {
        const std::string rows = database.query("SELECT count(*) FROM attempts");
        return rows.substr(0, rows.find('\n'));
    };

    // Without the factory's CA the certificate is refused: said, and the lines wait.
    station.start(url, {"--web", "0"});
    const int page = station.pagePort();
    ASSERT_NE(page, 0) << station.rack.station.output;
    // Declared outside the lambda so that a failed wait can print the last text the page showed.
    std::string shown;
    ASSERT_TRUE(waitUntil([&] {
        const json snapshot = json::parse(httpGet(page, "/api/station").body, nullptr, false);
        shown = snapshot.is_object() && snapshot["fleet"].is_string() ? snapshot["fleet"].get<std::string>() : "";
        return contains(shown, "unreachable since");
    })) << shown;
    EXPECT_EQ(shown.rfind("fleet: 4 lines waiting, unreachable since ", 0), 0u) << shown;
    EXPECT_TRUE(contains(shown, "certificate")) << shown;
    ASSERT_TRUE(station.end());
    EXPECT_TRUE(contains(station.rack.station.output, "fleet: 4 lines waiting, unreachable since "))
        << station.rack.station.output;
    EXPECT_EQ(held(), "0");
    EXPECT_EQ(station.dir.readFile("ledger.jsonl"), ledger);

    // The same ledger, token and URL as before; the CA is what lets the four lines through this
    // time.
    station.start(url, {"--fleet-ca", made.ca});
    ASSERT_TRUE(waitUntil([&] { return held() == "2"; })) << held() << station.rack.station.output;
    ASSERT_TRUE(station.end());
    EXPECT_EQ(placeOffset(station.place()), ledger.size());
}

// A unit updated while the fleet is away: its ended line waits, the station
// ends saying so, and a single run on another unit, once the fleet is back,
// sends it with its own lines at its end.
TEST(StationSending, TheFleetAwayWhileAUnitUpdatesCostsOnlyDelay) {
    FleetSite site;
    ASSERT_TRUE(site.ready()) << site.database.error() << site.fleet.output();
    TempDir dir;
    dir.writeFile("token", site.token + "\n");
    chmod((dir.path() + "/token").c_str(), 0600);
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000C1"));
    ASSERT_FALSE(port.empty());
    rack.startStation({"--port", port, "--max-units", "1", "--no-verify", "--records", "ledger.jsonl", "--fleet",
                       site.url(), "--fleet-token", "token"},
                      false);
    // The started line has been sent while the unit is still updating, so the fleet holds an
    // attempt without an end. That is the moment to take the fleet away.
    ASSERT_TRUE(waitUntil([&] { return site.held() == "1|1|0"; }, 60000)) << site.held() << rack.station.output;
    site.fleet.stop();
    ASSERT_TRUE(waitForExit(rack.station, 180000)) << rack.station.output;
    EXPECT_TRUE(contains(rack.station.output, "fleet: 1 line waiting, unreachable since ")) << rack.station.output;
    // A started line and an ended line: the update went on to its end in the ledger although the
    // fleet was gone.
    EXPECT_EQ(lineCount(dir.readFile("ledger.jsonl")), 2u);
    EXPECT_EQ(updatesIn(rack.endUnits()[0]), 1);

    // Serves at the port it had before, so site.url() is still right for the single run below.
    ASSERT_TRUE(site.fleet.start()) << site.fleet.output();
    StationRack single(dir.path());
    const std::string other = single.addUnit(unitNotDue("0x000000C2"));
    ProcessOptions options;
    options.arguments = {"--batch", "--port", other, "--records", "ledger.jsonl", "--fleet", site.url(), "--fleet-token",
                         "token"};
    options.workingDirectory = dir.path();
    std::string output;
    EXPECT_EQ(runToEnd(ZR48_UPDATE_BIN, options, output, 60000), 0) << output;
    EXPECT_TRUE(contains(output, "zr48-update: fleet: all sent ")) << output;
    // The first unit's attempt now has both its lines. The second unit was not due, so its attempt
    // has an ended line and no started one: two attempts, one started, two ended.
    EXPECT_EQ(site.held(), "2|1|2");
    EXPECT_EQ(site.database.query("SELECT count(*) FROM attempts WHERE serial = 'ZR-000000C1' AND result = 'passed'"),
              "1\n");
}

TEST(StationSending, AFleetThatCannotBeSentToIsRefusedBeforeAnyPort) {
    TempDir dir;
    dir.writeFile("token", "some-token\n");
    chmod((dir.path() + "/token").c_str(), 0600);
    dir.writeFile("open-token", "some-token\n");
    // Mode 0644 lets other users read the file, which is what the second case needs; the plain
    // token above is 0600, so the CA case gets past the token check.
    chmod((dir.path() + "/open-token").c_str(), 0644);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {.name = "no token file",
         .arguments = {"--fleet-token", "missing"},
         .says = "cannot read the token file 'missing' of '--fleet-token'"},
        {.name = "a token others may read",
         .arguments = {"--fleet-token", "open-token"},
         .says = "may be read by other users"},
        {.name = "no CA file",
         .arguments = {"--fleet-token", "token", "--fleet-ca", "missing.pem"},
         .says = "option '--fleet-ca': cannot read missing.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same options must be refused in the station mode and in a single run.
        for (const bool station : {true, false}) {
            ProcessOptions options;
            // This port does not exist. If ports were looked at first, the output would say "no
            // such port"; its absence below shows that the fleet's options are checked earlier.
            options.arguments = {"--port", "/dev/zr48-none", "--records", "ledger.jsonl", "--fleet",
                                 "https://fleet.example:8443"};
            if (station) options.arguments.push_back("--station");
            options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
            options.workingDirectory = dir.path();
            std::string output;
            EXPECT_EQ(runToEnd(ZR48_UPDATE_BIN, options, output, 20000), 2) << output;
            EXPECT_TRUE(contains(output, c.says)) << output;
            EXPECT_FALSE(contains(output, "no such port")) << output;
            // An absent file also reads as empty text here, so this holds whether the ledger was
            // never made or has no line in it.
            EXPECT_EQ(dir.readFile("ledger.jsonl"), "");
        }
    }
}

}  // namespace

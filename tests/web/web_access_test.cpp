// Who may look and what a client can cost: the usage errors of --web that
// end the station before any worker starts, the token, malformed and
// oversized requests, other methods, idle clients, and the connection cap.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness/http_client.h"
#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
// Limits in milliseconds, not expected durations: a wait ends as soon as what it waits for has
// come. The last test applies UPDATE_MS twice, to the first progress event and then to the pass.
constexpr int START_MS = 20000;
constexpr int UPDATE_MS = 120000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The stream is a temporary that is closed at the end of its statement, so the text is in the file
// before the mode changes. chmod sets the mode exactly, whatever the umask left at creation; the
// token tests depend on 0600 and 0644 being just that.
std::string writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    return path;
}

// A station on a cradle nobody is plugged into, with its page.
struct PageStation {
    // Starts the station and waits for the line that gives the page's address, then reads the port
    // from it, since most tests ask for port 0 and let the system choose. GoogleTest's ASSERT
    // macros cannot be used in a constructor, so a page that does not come up leaves port at 0,
    // and each test checks for that first and prints the station's output.
    PageStation(const std::string& directory, const std::vector<std::string>& webArguments) : rack(directory) {
        std::vector<std::string> arguments = {"--port", directory + "/no-cradle"};
        arguments.insert(arguments.end(), webArguments.begin(), webArguments.end());
        rack.startStation(arguments, false);
        if (waitForOutput(rack.station, "the station's page is at", START_MS)) port = pagePortIn(rack.station.output);
    }
    StationRack rack;
    int port = 0;
};

// Each row is run to its end as a real command and has to give exit code 2 and its own message.
// The unit on the rack is one that would answer, so its own count of bytes received shows whether
// a worker ever spoke to it.
TEST(WebAccess, UsageErrorsEndTheStationBeforeAnyWorkerStarts) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string unit = rack.addUnit(unitNotDue("0x000000C1"));
    ASSERT_FALSE(unit.empty());
    const std::string secret = writeFile(dir.path() + "/secret", "t0ken\n", 0600);
    const std::string readable = writeFile(dir.path() + "/readable", "t0ken\n", 0644);
    // The file is not of zero length: it holds a line end, so it is the first line that is empty.
    const std::string empty = writeFile(dir.path() + "/empty", "\n", 0600);
    // A port that is taken.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port number is still 0 here, so the system picks a free one; getsockname reads back
    // which. The socket listens and stays open until all rows have run, or the port would no
    // longer be in use for the second row.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t size = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string taken = std::to_string(ntohs(address.sin_port));

    const struct {
        const char* label;
        std::vector<std::string> arguments;
        const char* line;
    } rows[] = {
        {"beyond the loopback without a token", {"--web", "0.0.0.0:0"}, "needs '--web-token FILE'"},
        {"the port in use", {"--web", taken}, "cannot listen on " },
        {"no such port number", {"--web", "70000"}, "needs [HOST:]PORT"},
        {"no port at all", {"--web", "127.0.0.1:"}, "needs [HOST:]PORT"},
        {"a missing token file", {"--web", "0.0.0.0:0", "--web-token", dir.path() + "/none"}, "cannot read the token file"},
        {"an empty token", {"--web", "0.0.0.0:0", "--web-token", empty}, "empty first line"},
        {"a token others may read", {"--web", "0.0.0.0:0", "--web-token", readable}, "may be read by other users"},
        {"a token without its page", {"--web-token", secret}, "is the token of '--web'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> arguments = {"--station", "--port", unit};
        // The row's arguments follow a complete and valid station command, so the error can come
        // from nothing but them.
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        ProcessOptions options;
        options.arguments = arguments;
        options.workingDirectory = dir.path();
        std::string output;
        EXPECT_EQ(runToEnd(ZR48_UPDATE_BIN, options, output, START_MS), 2) << output;
        EXPECT_TRUE(contains(output, row.line)) << output;
    }
    ProcessOptions single;
    // The same option without '--station', which has a message of its own.
    single.arguments = {"--web", "8048"};
    std::string output;
    EXPECT_EQ(runToEnd(ZR48_UPDATE_BIN, single, output, START_MS), 2) << output;
    EXPECT_TRUE(contains(output, "serves the page of '--station'")) << output;
    close(holder);
    // Not a byte reached the unit.
    const Json report = Json::parse(rack.endUnits()[0], nullptr, false);
    ASSERT_TRUE(report.is_object());
    // No sessions at all passes too: then nobody even opened the port. Parsing without exceptions
    // turns an unreadable report into a value that is not an object, which the check above
    // catches.
    for (const Json& session : report["sessions"]) EXPECT_EQ(session["bytesFromHost"], 0) << session.dump();
}

TEST(WebAccess, BeyondTheLoopbackEveryRequestShowsTheToken) {
    TempDir dir;
    // The line end in the file is not part of the token: the rows below show it without one and
    // are let in.
    const std::string token = writeFile(dir.path() + "/token", "Xy7-secret.token\n", 0600);
    PageStation station(dir.path(), {"--web", "0.0.0.0:0", "--web-token", token});
    ASSERT_GT(station.port, 0) << station.rack.station.output;
    const int port = station.port;
    // A refusal says whether a token came at all.
    const char* const WRONG = "the token shown is not this page's: ";
    // The near misses differ by the case of the last letter, by a missing end and by one character
    // more, so a comparison that ignores case or stops at the shorter text fails a row. A token
    // under another scheme counts as none shown.
    const struct {
        const char* label;
        std::string target;
        std::string headers;
        int status;
        const char* said;   // how the refusal's text begins
    } rows[] = {
        {"nothing shown", "/api/station", "", 401, "no token was shown: "},
        {"a wrong token", "/api/station", "Authorization: Bearer Xy7-secret.tokeN\r\n", 401, WRONG},
        {"the token's beginning", "/api/station", "Authorization: Bearer Xy7-secret\r\n", 401, WRONG},
        {"the token and more", "/api/station", "Authorization: Bearer Xy7-secret.token2\r\n", 401, WRONG},
        {"another scheme", "/api/station", "Authorization: Basic Xy7-secret.token\r\n", 401, "no token was shown: "},
        {"a wrong cookie", "/", "Cookie: zr48_token=nope\r\n", 401, WRONG},
        {"a wrong token in the address", "/?token=nope", "", 401, WRONG},
        {"the bearer token", "/api/station", "Authorization: Bearer Xy7-secret.token\r\n", 200, ""},
        {"the cookie", "/api/station", "Cookie: a=b; zr48_token=Xy7-secret.token\r\n", 200, ""},
        {"the event stream with the token", "/api/events", "Authorization: Bearer Xy7-secret.token\r\n", 200, ""},
        {"the event stream without", "/api/events", "", 401, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // An event stream's reply has no end to wait for, so EventStream is used and its status
        // alone is checked; the row's text is not looked at.
        if (row.target == "/api/events") {
            EventStream stream(port, row.headers);
            EXPECT_EQ(stream.status(), row.status);
            continue;
        }
        const HttpReply reply = httpGet(port, row.target, row.headers);
        EXPECT_EQ(reply.status, row.status);
        // rfind from position 0 asks whether the body begins with the text; the empty text of the
        // accepted rows fits any body.
        EXPECT_EQ(reply.body.rfind(row.said, 0), 0u) << reply.body;
        if (row.status != 401) continue;
        const std::string challenge = reply.headers.count("www-authenticate") ? reply.headers.at("www-authenticate") : "";
        // The challenge names invalid_token when a token was shown and is wrong, and must not when
        // none was shown. The comparison with WRONG is of pointers, not of letters: it holds
        // because the rows use that same constant, so a new row must use it too rather than repeat
        // the words.
        EXPECT_EQ(contains(challenge, "error=\"invalid_token\""), row.said == WRONG) << challenge;
    }
    // A browser's ?token= becomes an HttpOnly cookie, and leaves the address.
    const HttpReply exchanged = httpGet(port, "/?token=Xy7-secret.token");
    EXPECT_EQ(exchanged.status, 303);
    EXPECT_EQ(exchanged.headers.at("location"), "/");
    const std::string cookie = exchanged.headers.count("set-cookie") ? exchanged.headers.at("set-cookie") : "";
    EXPECT_TRUE(contains(cookie, "zr48_token=Xy7-secret.token")) << cookie;
    EXPECT_TRUE(contains(cookie, "HttpOnly")) << cookie;
    // Sends back the name and value alone, as a browser does: the attributes from the first
    // semicolon on are cut off.
    EXPECT_EQ(httpGet(port, "/", "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n").status, 200);
    // On every address of the computer the page answers to any of its names;
    // the token is what a site that rebinds a name to it lacks.
    const HttpReply named = httpExchange(port, "GET /api/station HTTP/1.1\r\nHost: line3-pc.example:8048\r\n"
                                               "Authorization: Bearer Xy7-secret.token\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(named.status, 200);
    // The rest of the address goes back as it came, still encoded: a line
    // end written in it makes no header of its own.
    const std::string rest = "a=%0d%0aX-Injected:%20yes%0d%0a&b=%E9+c&d";
    // The token comes first in the query, so taking it out must also take the '&' after it. The
    // rest has a lone %E9, which is not valid UTF-8, a plus sign and a name without a value:
    // decoding and encoding it again could change any of them.
    const HttpReply injected = httpGet(port, "/api/station?token=Xy7-secret.token&" + rest);
    EXPECT_EQ(injected.status, 303);
    EXPECT_EQ(injected.headers.count("location") ? injected.headers.at("location") : "", "/api/station?" + rest);
    EXPECT_EQ(injected.headers.count("x-injected"), 0u);
}

TEST(WebAccess, MalformedOversizedAndForeignRequestsAreRefused) {
    TempDir dir;
    PageStation station(dir.path(), {"--web", "0"});
    ASSERT_GT(station.port, 0) << station.rack.station.output;
    // 17 * 1024 = 17408 bytes, so this one header is over the limit of 16384 by itself.
    const std::string big(17 * 1024, 'a');
    // The DELETE of /api/records gets 405 although a GET of the same page gets 404 here: the
    // method is judged before the page is looked for. The %2e%2e row is ".." in encoded form.
    const struct {
        const char* label;
        std::string request;
        int status;
    } rows[] = {
        {"no request line", "hello there\r\n\r\n", 400},
        {"a broken request line", "GET\r\n\r\n", 400},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"a head over 16 KiB", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n", 431},
        {"a GET with a body", "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"POST", "POST /api/station HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", 405},
        {"PUT", "PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE /api/records HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
        {"no such page", "GET /admin HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
        {"a dotted page", "GET /%2e%2e/etc/passwd HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
        {"records without a ledger", "GET /api/records HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
        {"the CSV without a ledger", "GET /records.csv HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
        {"a unit without a ledger", "GET /units/ZR-000000C1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        HttpReply reply = httpExchange(station.port, row.request);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.status == 405) {
            // The reply is not const because the lookup by [] adds a missing header as an empty
            // text; the comparison then fails with a message instead of an exception.
            EXPECT_EQ(reply.headers["allow"], "GET, HEAD");
        }
    }
    // The 404 has to tell the reader which option would give the page its records.
    EXPECT_TRUE(contains(httpExchange(station.port, "GET /api/records HTTP/1.1\r\nHost: localhost\r\n\r\n").body, "--records"));
    HttpReply head = httpExchange(station.port, "HEAD /api/station HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    // HEAD gives the length the body would have, without the body. A missing header reads as 0 and
    // fails.
    EXPECT_GT(std::atoi(head.headers["content-length"].c_str()), 0);
    EXPECT_TRUE(head.body.empty());
}

TEST(WebAccess, AClientThatSendsNothingForTenSecondsIsClosed) {
    TempDir dir;
    PageStation station(dir.path(), {"--web", "0"});
    ASSERT_GT(station.port, 0) << station.rack.station.output;
    const int silent = connectToPort(station.port);
    // One that trickles its request a byte a second is given no longer.
    const int trickling = connectToPort(station.port);
    ASSERT_GE(silent, 0);
    // The start is 24 characters and 30 more follow: 54 sends 400 ms apart take about 21.6 s, and
    // the head is still not ended by then. No gap comes near ten seconds, so a limit that began
    // anew with each byte would keep this client past the 13 s allowed. The thread starts after
    // the assertion above, because returning with a thread not yet joined would end the test
    // program.
    std::thread trickle([&] {
        const std::string start = "GET / HTTP/1.1\r\nX-Slow: ";
        for (char c : start + std::string(30, 'z')) {
            // Once the station has closed the connection, send fails and the thread ends early.
            // MSG_NOSIGNAL keeps that from raising SIGPIPE, which would kill the tests.
            if (send(trickling, &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    const long silentMs = msUntilClosed(silent, 20000);
    // This wait begins when the silent client's is over, so most of the trickling client's time
    // may have passed already; that is why it has no lower bound like the 9 s above.
    const long tricklingMs = msUntilClosed(trickling, 20000);
    // Joined before the descriptors are closed, so that the thread cannot send on a number that
    // has been given to something else.
    trickle.join();
    EXPECT_GE(silentMs, 9000);
    EXPECT_LE(silentMs, 13000);
    EXPECT_GE(tricklingMs, 0);
    EXPECT_LE(tricklingMs, 13000);
    close(silent);
    close(trickling);
}

// ... and a stream its client closes gives its place up at once, though
// nothing is sent on it for 15 s.
TEST(WebAccess, WhenEveryConnectionHoldsAnEventStreamANewOneIsAnswered503UntilOneCloses) {
    TempDir dir;
    PageStation station(dir.path(), {"--web", "0"});
    ASSERT_GT(station.port, 0) << station.rack.station.output;
    std::vector<std::unique_ptr<EventStream>> streams;
    // Takes all 128 places. Each stream's status is read before the next is opened, so a cap that
    // is lower shows at the stream where it is met.
    for (int i = 0; i < 128; ++i) {
        streams.push_back(std::make_unique<EventStream>(station.port));
        ASSERT_EQ(streams.back()->status(), 200) << i;
    }
    StreamEvent event;
    ASSERT_TRUE(streams.back()->nextNamed("snapshot", event, START_MS));
    HttpReply refused = httpGet(station.port, "/api/station");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["retry-after"], "2");
    // Destroys the last 8 streams, which closes their connections.
    streams.resize(120);
    // Far shorter than the 15 s between keep-alives, so the station has to notice the close
    // itself; waiting for a write to fail would come too late.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Pass i begins with 120 + i streams. The plain request needs a free place and must give it
    // back before the new stream takes one; in the last pass, with 127 held, there is a single
    // place for both in turn.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(httpGet(station.port, "/api/station").status, 200);
        streams.push_back(std::make_unique<EventStream>(station.port));
        EXPECT_EQ(streams.back()->status(), 200);
    }
}

// The page on loopback answers only to the names it is reached by on this
// computer: a site whose name is made to lead to 127.0.0.1 (DNS rebinding)
// gets nothing from it, not even the event stream.
TEST(WebAccess, ThePageAnswersOnlyToTheNamesItListensOn) {
    TempDir dir;
    PageStation station(dir.path(), {"--web", "0"});
    ASSERT_GT(station.port, 0) << station.rack.station.output;
    const std::string port = std::to_string(station.port);
    // The port in a Host line need not be the page's, as the tunnel's 9000 shows, but it has to be
    // a number. The names that merely begin like an accepted one fail a check that compares
    // beginnings.
    const struct {
        const char* label;
        std::string host;   // the Host line, "" for none
        int status;
    } rows[] = {
        {"the address", "127.0.0.1", 200},
        {"the address and its port", "127.0.0.1:" + port, 200},
        {"localhost", "localhost", 200},
        {"localhost in capitals, through a tunnel's port", "LOCALHOST:9000", 200},
        {"IPv6 loopback", "[::1]:" + port, 200},
        {"another site", "attacker.example", 421},
        {"another site on the page's port", "attacker.example:" + port, 421},
        {"a name that begins like ours", "localhost.attacker.example", 421},
        {"an address that begins like ours", "127.0.0.1.nip.io:" + port, 421},
        {"another loopback address", "127.0.0.2", 421},
        {"no closing bracket", "[::1:" + port, 421},
        {"a port that is not a number", "127.0.0.1:80x", 421},
        {"no Host", "", 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // An empty host leaves the whole line out instead of sending an empty one. That is a
        // malformed HTTP/1.1 request, hence 400 and not 421.
        const std::string host = row.host.empty() ? "" : "Host: " + row.host + "\r\n";
        for (const char* target : {"/", "/api/station", "/api/events"}) {
            // HEAD lets the event stream be asked for its status like the other two pages, with no
            // body that goes on.
            const std::string head = std::string("HEAD ") + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
            EXPECT_EQ(httpExchange(station.port, head).status, row.status) << target;
        }
    }
    const HttpReply misdirected = httpExchange(station.port, "GET /api/station HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
    EXPECT_EQ(misdirected.status, 421);
    // "counters" is a key of the station's state, so its absence shows that the refusal carries
    // none of it. This takes a GET, as a HEAD reply has no body to search.
    EXPECT_FALSE(contains(misdirected.body, "counters")) << misdirected.body;
}

// A loopback address written as IPv6 is shown as an address bar needs it,
// in brackets; an IPv4 loopback address mapped into IPv6 is loopback, and
// needs no token.
TEST(WebAccess, IPv6AddressesOfTheLoopbackAreShownInBracketsAndNeedNoToken) {
    const struct {
        const char* address;
        const char* shown;
        const char* host;   // a name of it that the page answers to
    } rows[] = {
        {"[::1]:0", "http://[::1]:", "[::1]"},
        {"[::ffff:127.0.0.1]:0", "http://[::ffff:127.0.0.1]:", "[::ffff:127.0.0.1]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        TempDir dir;
        PageStation station(dir.path(), {"--web", row.address});
        ASSERT_GT(station.port, 0) << station.rack.station.output;
        const std::string& shown = station.rack.station.output;
        // The port is chosen by the system, so the expected address is put together from the one
        // read from the output. The slash and line end make sure nothing follows it.
        EXPECT_TRUE(contains(shown, row.shown + std::to_string(station.port) + "/\n")) << shown;
        if (std::string(row.address).find("ffff") == std::string::npos) continue;
        // The mapped address takes IPv4 connections to 127.0.0.1.
        for (const std::string& host : {std::string(row.host), std::string("localhost")})
            EXPECT_EQ(httpExchange(station.port, "GET /api/station HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n").status,
                      200)
                << host;
    }
}

TEST(WebAccess, AQuietEventStreamIsKeptAliveEvery15Seconds) {
    TempDir dir;
    PageStation station(dir.path(), {"--web", "0"});
    ASSERT_GT(station.port, 0) << station.rack.station.output;
    EventStream stream(station.port);
    StreamEvent event;
    // The snapshot is read first, so that the time measured starts from a quiet stream.
    ASSERT_TRUE(stream.nextNamed("snapshot", event, START_MS));
    const auto start = Clock::now();
    // A cradle with no port changes nothing: only the keep-alive comes.
    while (stream.comments() == 0 && Clock::now() - start < std::chrono::seconds(20)) stream.next(event, 1000);
    // The loop gives up after 20 s, so a keep-alive that never comes fails here with 0. The bounds
    // below leave a second under the 15, because the clock starts a little after the snapshot was
    // sent, and two over it.
    EXPECT_EQ(stream.comments(), 1);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(14));
    EXPECT_LE(Clock::now() - start, std::chrono::seconds(17));
}

// A unit updates, and passes, while a thousand clients hold connections
// that say nothing, another holds an event stream it never reads, and bad
// requests come in; the API still answers within 15 s.
TEST(WebAbuse, AUnitUpdatesWhileAThousandIdleClientsAndANonReaderHoldTheServer) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit towards 4096 as far as the hard limit allows, and never lowers it:
    // 1024 with a high hard limit becomes 4096, while a hard limit of 1050 gives 1050 and stops
    // the test below. It has to come before the station starts, because child processes inherit
    // it.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 1100u);

    TempDir dir;
    StationRack rack(dir.path());
    const std::string unit = rack.addUnit(unitDue("0x000000C2"));
    rack.startStation({"--port", unit, "--web", "0"}, false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int port = pagePortIn(rack.station.output);
    {
        EventStream watch(port);
        StreamEvent event;
        // The first progress event shows that the update is under way, so the load falls on a unit
        // in the middle of its work. The block then closes this stream.
        ASSERT_TRUE(watch.nextNamed("progress", event, UPDATE_MS));
    }

    const int nonReader = connectToPort(port);
    int small = 1024;
    // A small receive buffer fills soon when nobody reads, so what the station sends on this
    // stream backs up on its side.
    setsockopt(nonReader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(send(nonReader, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectToPort(port);
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 1000u);
    // This request has no Host line either, which alone would give 400: the method is judged
    // first.
    EXPECT_EQ(httpExchange(port, "BREW /pot HTTP/1.1\r\n\r\n").status, 405);
    EXPECT_EQ(httpExchange(port, "\x01\x02\x03\r\n\r\n").status, 400);

    const auto asked = Clock::now();
    const HttpReply reply = httpGet(port, "/api/station", "", 15000);
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(15));

    const auto end = Clock::now() + std::chrono::milliseconds(UPDATE_MS);
    Json state;
    while (Clock::now() < end) {
        // A reply that is not JSON parses to a value that is not an object, so a request that
        // fails under the load is simply tried again half a second later.
        state = Json::parse(httpGet(port, "/api/station").body, nullptr, false);
        if (state.is_object() && state["counters"]["passed"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(state["counters"]["passed"], 1) << state.dump();
    // The idle connections and the stream nobody reads are held until here, so the load lasts
    // through the whole wait for the pass.
    for (int fd : idle) close(fd);
    close(nonReader);
}

}  // namespace

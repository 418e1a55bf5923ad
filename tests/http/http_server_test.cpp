// The HTTP server apart from any page (zr48-http-test-server): request
// bodies and their limit, answers made on the workers while the server's
// thread goes on, TLS, and the end that lets the requests under way finish.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness/http_client.h"
#include "harness/process.h"
#include "harness/test_certificates.h"
#include "harness/tls_client.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int START_MS = 10000;
const char* const LISTENING = "listening on 127.0.0.1:";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

long msSince(Clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The test server on a free port of the loopback address, with `arguments`.
struct TestServer {
    explicit TestServer(std::vector<std::string> arguments) {
        ProcessOptions options;
        options.arguments = std::move(arguments);
        options.arguments.push_back("0");
        process = startProcess(ZR48_HTTP_TEST_SERVER, options);
        if (waitForOutput(process, LISTENING, START_MS))
            port = std::atoi(process.output.c_str() + process.output.find(LISTENING) + std::strlen(LISTENING));
    }
    ~TestServer() {
        if (!process.exited) killProcess(process);
    }
    ChildProcess process;
    int port = 0;
};

std::string post(const std::string& body, const std::string& headers) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/x-ndjson\r\n" +
           headers + "\r\n" + body;
}

std::string sized(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; }

std::string chunked(const std::string& body) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + body + "\r\n0\r\n\r\n";
}

TEST(HttpServer, ABodyWithinTheLimitIsReadOneBeyondItIs413AndOneWhereNoneMayBeIs400) {
    TestServer posting({"--post", "--body-limit", "1024"});
    TestServer plain({});
    ASSERT_GT(posting.port, 0) << posting.process.output;
    ASSERT_GT(plain.port, 0) << plain.process.output;
    const std::string line = "{\"record\":\"ended\",\"attempt\":\"a1\"}\n";
    const std::string whole(1024, 'x');
    const std::string over(1025, 'x');
    const std::string huge(4 * 1024 * 1024, 'x');
    const struct {
        const char* label;
        int port;
        std::string request;
        int status;
        std::string body;   // of a 200, or a part of a refusal's
    } rows[] = {
        {.label = "a line", .port = posting.port, .request = post(line, sized(line)), .status = 200,
         .body = "application/x-ndjson\n" + line},
        {.label = "as much as the limit", .port = posting.port, .request = post(whole, sized(whole)), .status = 200,
         .body = "application/x-ndjson\n" + whole},
        {.label = "no body", .port = posting.port, .request = post("", sized("")), .status = 200,
         .body = "application/x-ndjson\n"},
        {.label = "in chunks", .port = posting.port,
         .request = post(chunked(line), "Transfer-Encoding: chunked\r\n"), .status = 200,
         .body = "application/x-ndjson\n" + line},
        {.label = "a byte over the limit", .port = posting.port, .request = post(over, sized(over)), .status = 413,
         .body = "at most 1 KiB"},
        {.label = "over the limit in chunks", .port = posting.port,
         .request = post(chunked(over), "Transfer-Encoding: chunked\r\n"), .status = 413, .body = "at most 1 KiB"},
        // Still being sent when the refusal goes: the client reads it all the same.
        {.label = "4 MiB over a limit of 1 KiB", .port = posting.port, .request = post(huge, sized(huge)),
         .status = 413, .body = "at most 1 KiB"},
        {.label = "a GET with a body", .port = posting.port,
         .request = "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", .status = 400,
         .body = "has no body"},
        {.label = "POST where only GET and HEAD are answered", .port = plain.port, .request = post(line, sized(line)),
         .status = 405, .body = "only GET and HEAD"},
        {.label = "a method not given", .port = posting.port,
         .request = "PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", .status = 405,
         .body = "only GET, HEAD and POST are answered"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const HttpReply reply = httpExchange(row.port, row.request);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.status == 200) {
            EXPECT_EQ(reply.body, row.body);
        } else {
            EXPECT_TRUE(contains(reply.body, row.body)) << reply.body;
        }
        if (row.status == 405) {
            EXPECT_EQ(reply.headers.count("allow") ? reply.headers.at("allow") : "",
                      row.port == plain.port ? "GET, HEAD" : "GET, HEAD, POST");
        }
    }
    // POST allowed, but no body limit given: a body is no request of its.
    TestServer bodiless({"--post"});
    ASSERT_GT(bodiless.port, 0) << bodiless.process.output;
    EXPECT_EQ(httpExchange(bodiless.port, post(line, sized(line))).status, 400);
    EXPECT_EQ(httpExchange(bodiless.port, post("", sized(""))).status, 200);
}

// A client that asks before it sends its body is told to go on, and one
// whose body is announced over the limit is refused before it sends it.
TEST(HttpServer, AClientThatExpectsToContinueIsToldBeforeItSendsItsBody) {
    TestServer server({"--post", "--body-limit", "1024"});
    ASSERT_GT(server.port, 0) << server.process.output;
    const std::string body = "{\"a\":1}\n";
    const int fd = connectToPort(server.port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                             "Connection: close\r\nExpect: 100-continue\r\n" + sized(body) + "\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    char data[4096];
    const ssize_t got = read(fd, data, sizeof data);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(data, size_t(got)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(send(fd, body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size()));
    std::string rest;
    while (poll(&p, 1, 5000) > 0) {
        const ssize_t more = read(fd, data, sizeof data);
        if (more <= 0) break;
        rest.append(data, size_t(more));
    }
    close(fd);
    EXPECT_EQ(rest.compare(0, 15, "HTTP/1.1 200 OK"), 0) << rest;
    EXPECT_TRUE(contains(rest, "\r\n\r\ntext/plain\n" + body)) << rest;
    const HttpReply refused = httpExchange(server.port, post("", "Expect: 100-continue\r\nContent-Length: 5000\r\n"));
    EXPECT_EQ(refused.status, 413);
}

// An answer that waits (on a database, here a sleep of 2 s) holds up
// neither another request nor an event stream when answers are made on the
// workers; made on the server's thread, it holds up both.
TEST(HttpServer, AnAnswerThatWaitsOnAWorkerHoldsUpNeitherAnotherRequestNorTheEventStream) {
    const struct {
        const char* label;
        std::vector<std::string> arguments;
        bool heldUp;
    } rows[] = {
        {.label = "on the workers", .arguments = {"--workers"}, .heldUp = false},
        {.label = "on the server's thread", .arguments = {}, .heldUp = true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TestServer server(row.arguments);
        ASSERT_GT(server.port, 0) << server.process.output;
        EventStream stream(server.port);
        ASSERT_EQ(stream.status(), 200);
        StreamEvent event;
        ASSERT_TRUE(stream.nextNamed("snapshot", event, 5000));
        const int port = server.port;
        auto slow = std::async(std::launch::async, [port] { return httpGet(port, "/slow?ms=2000"); });
        // The slow request is read and handed on before the others come.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        const HttpReply now = httpGet(port, "/emit?text=hello");
        const long answeredMs = msSince(start);
        const bool streamed = stream.nextNamed("text", event, 5000);
        const long streamedMs = msSince(start);
        EXPECT_EQ(now.status, 200);
        EXPECT_TRUE(streamed);
        EXPECT_EQ(event.data, "hello");
        EXPECT_EQ(event.id, "1");
        const HttpReply slept = slow.get();
        EXPECT_EQ(slept.status, 200);
        EXPECT_EQ(slept.body, "slept 2000 ms\n");
        if (row.heldUp) {
            EXPECT_GE(answeredMs, 1200);
        } else {
            EXPECT_LT(answeredMs, 500);
            EXPECT_LT(streamedMs, 500);
        }
    }
}

// Answers and their event streams over TLS, 1.2 and later only; a client
// that speaks plain HTTP to it, or an old TLS, is closed, and the server
// goes on. A client that never begins its handshake is closed as a silent
// plain one is.
TEST(HttpServer, OverTlsTheAnswersComeAndAPlainOrOldClientIsClosed) {
    TempDir dir;
    const TestCertificates certificates = makeTestCertificates(dir.path(), "127.0.0.1");
    ASSERT_EQ(certificates.error, "");
    TestServer server({"--workers", "--post", "--body-limit", "1024", "--tls", certificates.cert, certificates.key});
    ASSERT_GT(server.port, 0) << server.process.output;
    const int silent = connectToPort(server.port);
    const auto silentSince = Clock::now();
    ASSERT_GE(silent, 0);
    const TlsClient trusting{certificates.ca, "127.0.0.1"};

    const std::string now = "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const TlsExchange got = httpsExchange(server.port, trusting, now);
    EXPECT_TRUE(got.handshaken) << got.error;
    EXPECT_EQ(got.reply.status, 200);
    EXPECT_EQ(got.reply.body, "now\n");
    const std::string line = "{\"record\":\"started\"}\n";
    const TlsExchange posted = httpsExchange(server.port, trusting, post(line, sized(line)));
    EXPECT_EQ(posted.reply.status, 200);
    EXPECT_EQ(posted.reply.body, "application/x-ndjson\n" + line);
    const std::string over(2000, 'x');
    EXPECT_EQ(httpsExchange(server.port, trusting, post(over, sized(over))).reply.status, 413);
    // An event stream, read until its time runs out, is sent what the feed gains meanwhile.
    const int port = server.port;
    auto streaming = std::async(std::launch::async, [port, trusting] {
        return httpsExchange(port, trusting,
                             "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n", 1500);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string emit = "GET /emit?text=sealed HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(httpsExchange(port, trusting, emit).reply.status, 200);
    const TlsExchange streamed = streaming.get();
    EXPECT_EQ(streamed.reply.status, 200);
    EXPECT_TRUE(contains(streamed.reply.body, "event: snapshot\ndata: 0\n\nid: 1\nevent: text\ndata: sealed\n\n"))
        << streamed.reply.body;

    const auto plainStart = Clock::now();
    const HttpReply plain = httpGet(server.port, "/now", "", 5000);
    EXPECT_EQ(plain.status, 0);
    EXPECT_LT(msSince(plainStart), 2000);
    const TlsExchange old = httpsExchange(server.port, {certificates.ca, "127.0.0.1", TLS1_1_VERSION}, now);
    EXPECT_FALSE(old.handshaken);
    EXPECT_EQ(old.reply.status, 0);
    // The certificate is the one given: a client that trusts another CA stops at its handshake.
    TempDir otherDir;
    const TestCertificates other = makeTestCertificates(otherDir.path(), "127.0.0.1");
    EXPECT_FALSE(httpsExchange(server.port, {other.ca, "127.0.0.1"}, now).handshaken);
    // None of them stopped the server.
    EXPECT_EQ(httpsExchange(server.port, trusting, now).reply.status, 200);

    EXPECT_GE(msUntilClosed(silent, 20000), 0);
    const long silentMs = msSince(silentSince);
    EXPECT_GE(silentMs, 9000);
    EXPECT_LE(silentMs, 13000);
    close(silent);
}

TEST(HttpServer, ACertificateOrKeyThatCannotBeUsedEndsTheServerBeforeItListens) {
    TempDir dir;
    const TestCertificates certificates = makeTestCertificates(dir.path(), "127.0.0.1");
    ASSERT_EQ(certificates.error, "");
    const struct {
        const char* label;
        std::string cert;
        std::string key;
        const char* line;
    } rows[] = {
        {.label = "no such certificate", .cert = dir.path() + "/none.pem", .key = certificates.key,
         .line = "cannot use the certificate"},
        {.label = "a key for a certificate", .cert = certificates.cert, .key = certificates.cert,
         .line = "cannot use the key"},
        {.label = "another certificate's key", .cert = certificates.cert, .key = dir.path() + "/ca.key",
         .line = "is not the one of the certificate"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ProcessOptions options;
        options.arguments = {"--tls", row.cert, row.key, "0"};
        std::string output;
        EXPECT_EQ(runToEnd(ZR48_HTTP_TEST_SERVER, options, output, START_MS), 2) << output;
        EXPECT_TRUE(contains(output, row.line)) << output;
        EXPECT_FALSE(contains(output, "listening")) << output;
    }
}

// At SIGTERM the requests under way are answered whole (an answer being
// made, a body in pieces), an idle connection is closed at once, no new
// connection is taken, and an open event stream holds nothing up.
TEST(HttpServer, TheEndLetsARequestUnderWayFinish) {
    TestServer server({"--workers"});
    ASSERT_GT(server.port, 0) << server.process.output;
    const int port = server.port;
    EventStream stream(port);
    ASSERT_EQ(stream.status(), 200);
    const int idle = connectToPort(port);
    ASSERT_GE(idle, 0);
    auto slow = std::async(std::launch::async, [port] { return httpGet(port, "/slow?ms=1500"); });
    auto pieces = std::async(std::launch::async, [port] { return httpGet(port, "/pieces?count=4&ms=400"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    kill(server.process.pid, SIGTERM);
    ASSERT_TRUE(waitForOutput(server.process, "stopping", 5000));
    const long idleMs = msUntilClosed(idle, 5000);
    EXPECT_GE(idleMs, 0);
    EXPECT_LT(idleMs, 1000);
    close(idle);
    EXPECT_EQ(connectToPort(port), -1);
    // The end waits for the slow request.
    EXPECT_FALSE(waitForOutput(server.process, "stopped", 300)) << server.process.output;
    const HttpReply slept = slow.get();
    EXPECT_EQ(slept.status, 200);
    EXPECT_EQ(slept.body, "slept 1500 ms\n");
    const HttpReply downloaded = pieces.get();
    EXPECT_EQ(downloaded.status, 200);
    EXPECT_EQ(downloaded.body, "piece 1\npiece 2\npiece 3\npiece 4\n");
    ASSERT_TRUE(waitForExit(server.process, 5000));
    EXPECT_EQ(server.process.exitCode, 0);
    // The open event stream held nothing up.
    EXPECT_LT(msSince(start), 3000);
}

}  // namespace

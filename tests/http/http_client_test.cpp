// The HTTP(S) client against a real peer (python's http.server, with TLS
// from a CA of the test's own): what it sends and reads, which certificates
// it takes, and its time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness/http_peer.h"
#include "harness/test_certificates.h"
#include "http/http_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string urlOf(const std::string& scheme, const std::string& host, int port, const std::string& path = "/") {
    return scheme + "://" + host + ":" + std::to_string(port) + path;
}

// A peer that speaks plain HTTP, since no certificate is set. With failFirst at 1 the first
// request gets a 500 instead of the usual 200; a silent peer leaves its callers without an answer.
HttpPeerSetup peerIn(const std::string& dir, int failFirst = 0, bool silent = false) {
    HttpPeerSetup setup;
    setup.dir = dir;
    setup.failFirst = failFirst;
    setup.silent = silent;
    return setup;
}

HttpPeerSetup tlsPeerIn(const std::string& dir, const TestCertificates& certificates) {
    HttpPeerSetup setup = peerIn(dir);
    setup.tlsCert = certificates.cert;
    setup.tlsKey = certificates.key;
    return setup;
}

// Leaves the method, time limit and body limit at HttpCall's defaults, for each test to override.
// With an empty caFile, an https call is checked against the CAs the system knows.
HttpCall callTo(const std::string& url, const std::string& caFile = "") {
    HttpCall call;
    call.url = url;
    call.caFile = caFile;
    return call;
}

// An https peer whose certificate is made out to certifiedName. The constructor cannot assert, so
// a test checks certificates.error and peer.port() before it relies on either.
struct TlsPeer {
    explicit TlsPeer(const std::string& certifiedName)
        : certificates(makeTestCertificates(dir.path(), certifiedName)), peer(tlsPeerIn(dir.path(), certificates)) {}
    // The order of these three members matters: they are initialised as declared, and the
    // certificates need the folder, the peer both. Destruction runs backwards, so the peer goes
    // before the folder it works in.
    TempDir dir;
    TestCertificates certificates;
    HttpPeer peer;
};

TEST(HttpClient, PostsOverPlainHttpAndReadsTheWholeReply) {
    TempDir dir;
    HttpPeer peer(peerIn(dir.path()));
    ASSERT_NE(peer.port(), 0);
    // The fragment is for the client alone: the peer must see "/in?x=1", without "#not-sent".
    HttpCall call = callTo(urlOf("http", "127.0.0.1", peer.port(), "/in?x=1#not-sent"));
    call.method = "POST";
    call.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", "a-1"}};
    call.body = R"({"n":1})";
    HttpResponse response;
    std::string error;
    ASSERT_EQ(httpSend(call, response, error), HttpOutcome::answered) << error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok\n");
    EXPECT_EQ(responseHeader(response, "Content-Type"), "text/plain");
    // Fatal when it fails, because the next line takes the first element.
    ASSERT_EQ(peer.requests().size(), 1u);
    PeerRequest got = peer.requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/in?x=1");
    EXPECT_EQ(got.body, R"({"n":1})");
    // The peer's headers are looked up in lower case, whatever case they were sent in.
    EXPECT_EQ(got.headers["idempotency-key"], "a-1");
    EXPECT_EQ(got.headers["content-type"], "application/json");
    EXPECT_EQ(got.headers["host"], "127.0.0.1:" + std::to_string(peer.port()));
}

// The outcome tells whether a reply came, not whether it was a good one, so a caller that needs
// success must look at the status too.
TEST(HttpClient, AnAnswerThatIsNotASuccessIsStillAnAnswer) {
    TempDir dir;
    HttpPeer peer(peerIn(dir.path(), 1));
    HttpResponse response;
    std::string error;
    ASSERT_EQ(httpSend(callTo(urlOf("http", "127.0.0.1", peer.port())), response, error), HttpOutcome::answered);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "down\n");
}

TEST(HttpClient, AReplyToHeadEndsWithItsHeaders) {
    TempDir dir;
    HttpPeer peer(peerIn(dir.path()));
    HttpCall call = callTo(urlOf("http", "127.0.0.1", peer.port()));
    call.method = "HEAD";
    // The headers announce the 3 bytes of "ok\n", which a reply to HEAD leaves out. A client that
    // waited for them would be stopped by this limit at the latest, and the test would fail
    // instead of hanging.
    call.timeLimit = 3s;
    HttpResponse response;
    std::string error;
    ASSERT_EQ(httpSend(call, response, error), HttpOutcome::answered) << error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(responseHeader(response, "content-length"), "3");
    EXPECT_EQ(response.body, "");
}

TEST(HttpClient, TakesOnlyACertificateOfATrustedCaForTheHostAsked) {
    struct Case {
        const char* name;
        const char* certified;   // the name or address in the peer's certificate
        const char* asked;       // the URL's host
        bool withCa;
        const char* refusal;     // "" when the reply must come
    };
    const Case cases[] = {
        {.name = "an address, trusted through the CA file", .certified = "127.0.0.1", .asked = "127.0.0.1",
         .withCa = true, .refusal = ""},
        {.name = "a name, trusted through the CA file", .certified = "localhost", .asked = "localhost",
         .withCa = true, .refusal = ""},
        {.name = "a CA the system does not know", .certified = "127.0.0.1", .asked = "127.0.0.1", .withCa = false,
         .refusal = "certificate refused: unable to get local issuer certificate"},
        {.name = "a certificate for another name", .certified = "mes.example", .asked = "localhost",
         .withCa = true, .refusal = "certificate refused: hostname mismatch"},
        {.name = "a certificate for a name, asked by address", .certified = "localhost", .asked = "127.0.0.1",
         .withCa = true, .refusal = "certificate refused: IP address mismatch"},
        {.name = "a certificate for an address, asked by name", .certified = "127.0.0.1", .asked = "localhost",
         .withCa = true, .refusal = "certificate refused: hostname mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, so the request counts below start at zero.
        TlsPeer tls(c.certified);
        ASSERT_EQ(tls.certificates.error, "");
        ASSERT_NE(tls.peer.port(), 0);
        const std::string caFile = c.withCa ? tls.certificates.ca : "";
        const HttpCall call = callTo(urlOf("https", c.asked, tls.peer.port(), "/x"), caFile);
        HttpResponse response;
        std::string error;
        const HttpOutcome outcome = httpSend(call, response, error);
        if (*c.refusal == '\0') {
            ASSERT_EQ(outcome, HttpOutcome::answered) << error;
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(tls.peer.requests().size(), 1u);
        } else {
            EXPECT_EQ(outcome, HttpOutcome::failed);
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            // The message must also say which peer refused: its port stands before the reason,
            // between colons.
            EXPECT_NE(error.find(":" + std::to_string(tls.peer.port()) + ": "), std::string::npos) << error;
            EXPECT_EQ(response.status, 0);
            // The certificate is judged in the handshake, so a refused peer never gets to see the
            // request, its headers or its body.
            EXPECT_TRUE(tls.peer.requests().empty());
        }
    }
}

TEST(HttpClient, APeerThatNeverAnswersEndsAtTheTimeLimit) {
    TempDir dir;
    const TestCertificates certificates = makeTestCertificates(dir.path(), "127.0.0.1");
    ASSERT_EQ(certificates.error, "");
    // No certificate is given to this peer, so the https round is left waiting in its handshake,
    // while the http round waits for a reply. The time limit has to cover both.
    HttpPeer peer(peerIn(dir.path(), 0, true));
    ASSERT_NE(peer.port(), 0);
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        // The CA file must be a readable one: otherwise the https call would fail at once instead
        // of timing out.
        HttpCall call = callTo(urlOf(scheme, "127.0.0.1", peer.port()), certificates.ca);
        call.method = "POST";
        call.body = "x";
        call.timeLimit = 700ms;
        HttpResponse response;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(httpSend(call, response, error), HttpOutcome::timedOut);
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the client really waited; the upper one is wide, to allow for
        // a busy machine.
        EXPECT_GE(took, 700ms);
        EXPECT_LT(took, 5s);
        EXPECT_NE(error.find("no answer within 700 ms"), std::string::npos) << error;
    }
}

TEST(HttpClient, SaysWhatWentWrongBeforeAnyReply) {
    TempDir dir;
    HttpPeer peer(peerIn(dir.path()));
    dir.makeSubdirectory("gone");
    HttpPeer gone(peerIn(dir.path() + "/gone"));   // its port is refused once it stops
    // Read while the peer still runs; after stop() nobody listens on this port.
    const int refusedPort = gone.port();
    gone.stop();
    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
        size_t bodyLimit;
        std::vector<HttpField> headers;
        const char* error;
    };
    // The default limit, which also marks the cases that are expected to fail before anything is
    // sent.
    const size_t noLimit = HttpCall{}.bodyLimit;
    const std::string peerUrl = urlOf("http", "127.0.0.1", peer.port());
    // Each error is a part of the message, not the whole. The name that does not resolve is
    // reported with port 80, the default for http. The line break in a header's value must be
    // refused, or "X-Injected: 1" would reach the peer as a header of its own.
    const Case cases[] = {
        {.name = "no scheme", .url = "127.0.0.1/x", .caFile = "", .bodyLimit = noLimit,
         .headers = {}, .error = "is not http://HOST[:PORT]/PATH"},
        {.name = "another scheme", .url = "ftp://127.0.0.1/x", .caFile = "", .bodyLimit = noLimit,
         .headers = {}, .error = "is not http://"},
        {.name = "a port out of range", .url = "http://127.0.0.1:70000/", .caFile = "", .bodyLimit = noLimit,
         .headers = {}, .error = "is not http://"},
        {.name = "a user in the URL", .url = "http://me@127.0.0.1/", .caFile = "", .bodyLimit = noLimit,
         .headers = {}, .error = "is not http://"},
        {.name = "a line break in the URL", .url = "http://127.0.0.1/a\r\nX: y", .caFile = "", .bodyLimit = noLimit,
         .headers = {}, .error = "is not http://"},
        {.name = "nobody listens", .url = urlOf("http", "127.0.0.1", refusedPort), .caFile = "", .bodyLimit = noLimit,
         .headers = {}, .error = "cannot connect: Connection refused"},
        {.name = "a name that does not resolve", .url = "http://no-such-host.invalid/", .caFile = "",
         .bodyLimit = noLimit, .headers = {}, .error = "no-such-host.invalid:80: cannot resolve the name"},
        {.name = "a CA file that is not there", .url = urlOf("https", "127.0.0.1", peer.port()),
         .caFile = dir.path() + "/none.pem", .bodyLimit = noLimit, .headers = {}, .error = "cannot read the CA file"},
        {.name = "a reply longer than its limit", .url = peerUrl, .caFile = "", .bodyLimit = 2,
         .headers = {}, .error = "the reply's body is longer than 2 bytes"},
        {.name = "a line break in a header's value", .url = peerUrl, .caFile = "", .bodyLimit = noLimit,
         .headers = {{"Idempotency-Key", "a\r\nX-Injected: 1"}},
         .error = "the header 'Idempotency-Key' cannot be sent"},
        {.name = "a header without a name", .url = peerUrl, .caFile = "", .bodyLimit = noLimit,
         .headers = {{"", "x"}}, .error = "the header '' cannot be sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One peer serves all the cases, so its count is compared with the one before the call,
        // not with zero.
        const size_t taken = peer.requests().size();
        HttpCall call = callTo(c.url, c.caFile);
        call.bodyLimit = c.bodyLimit;
        call.headers = c.headers;
        HttpResponse response;
        std::string error;
        EXPECT_EQ(httpSend(call, response, error), HttpOutcome::failed);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Holds for the reply that is too long as well: its status is not handed on, although the
        // peer did answer.
        EXPECT_EQ(response.status, 0);
        // The case with a limit of 2 is left out: its request does reach the peer, and only the 3
        // bytes of "ok\n" that come back break the limit.
        if (c.bodyLimit == noLimit) {
            EXPECT_EQ(peer.requests().size(), taken);   // nothing was sent
        }
    }
}

}  // namespace

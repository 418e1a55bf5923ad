// The HTTP server (Boost.Beast over Boost.Asio) that the station's page and
// the fleet's server stand on, on a thread of its own: it reads requests,
// hands them to the answer it was given, and streams the messages of the
// feed it was given to the clients of an event stream. A client that sends
// nothing for 10 s, or does not read what it is sent, is closed; at most
// MAX_CONNECTIONS are open, the one that has waited longest without a whole
// request giving way to a new one. It knows no route and no feed of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

inline constexpr size_t MAX_CONNECTIONS = 128;

// A request, as the HTTP layer has read it.
struct HttpRequest {
    std::string method;         // one of the setup's methods; the HTTP layer answers the others itself
    std::string target;         // as sent: "/api/records?serial=ZR-12AB34CD"
    std::string host;           // the Host header's value, "" when absent
    std::string authorization;  // the header's value, "" when absent
    std::string cookie;
    std::string lastEventId;    // Last-Event-ID
    std::string contentType;
    std::string body;           // read whole, at most the setup's bodyLimit
};

struct HttpReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The HTTP layer keeps the connection and streams the feed's messages
    // after `lastEventId` (the feed's snapshot first when that is none).
    bool eventStream = false;
    std::string lastEventId;
    // A body too big to hold: when set, the HTTP layer sends it in chunks,
    // each call appending the next piece to its argument until one returns
    // false, made on a worker thread, never on the one that answers the
    // event streams. `body` is then unused.
    std::function<bool(std::string& piece)> pieces;
};

// The short replies the HTTP layer makes itself: a status and one line of reason.
HttpReply plainReply(int status, const std::string& reason);
// A reply of `type` whose body is `body`, as a route makes it.
HttpReply bodyReply(int status, const char* type, std::string body);

// One message of an event stream, whole ("id: ...\nevent: ...\ndata: ...\n\n"),
// numbered in the order of the feed.
struct FeedMessage {
    uint64_t number = 0;
    std::string text;
};

struct HttpServerSetup {
    const char* option = "--web";   // the option that gave the address: the usage lines name it
    std::function<HttpReply(const HttpRequest&)> answer;
    // False: answers are made on the server's thread and must not wait.
    // True: on the worker threads (they may wait on a database), several at
    // once, so `answer` must be safe to call from several threads.
    bool answerOnWorkers = false;
    // The threads that make the pieces of big bodies, and the answers when
    // answerOnWorkers is set.
    size_t workerThreads = 2;
    std::vector<std::string> methods = {"GET", "HEAD"};   // the others are answered 405
    size_t bodyLimit = 0;   // 0: a request with a body is 400; one beyond the limit is 413
    std::string tlsCert, tlsKey;   // PEM files (the certificate with its chain); empty: plain HTTP
    // Asked once the address is found, before it is bound: "" lets it be,
    // a usage line refuses it (the station: beyond the loopback, a token).
    std::function<std::string(bool loopback)> addressRule;
    // The event stream's source; without `snapshot` an event stream is
    // answered 404. `snapshot` and `changesAfter` are called where the
    // answers are made; `changesAbove` on the server's thread, so it answers
    // from memory and never waits.
    // The message a new stream starts with and the number of the newest
    // message it includes; an empty text sends nothing.
    std::function<FeedMessage()> snapshot;
    // The messages after `lastEventId` (as the client sent it back), and the
    // number of that id. False when the id is not one the feed still holds:
    // the client then starts from a snapshot.
    std::function<bool(const std::string& lastEventId, std::vector<FeedMessage>& messages, uint64_t& number)>
        changesAfter;
    // The messages numbered above `above`, in order; false when some of them
    // are no longer held (a client that far behind is closed and comes back).
    std::function<bool(uint64_t above, std::vector<FeedMessage>& messages)> changesAbove;
};

// What is listened on, for the names the pages answer to.
struct HttpListening {
    std::string host;       // the HOST of the address as given, 127.0.0.1 when left out
    std::string address;    // the bound address as an address bar writes it: "127.0.0.1", "[::1]"
    bool loopback = false;  // 127.0.0.0/8, ::1, or either mapped, as ::ffff:127.0.0.1
    bool wildcard = false;  // 0.0.0.0 or ::: every address of the computer
};

// Finds and binds `address` ("[HOST:]PORT", HOST 127.0.0.1 when left out, an
// IPv6 HOST in brackets), and loads the TLS certificate and key when the
// setup names them. False, with the usage line in `error`, when the address
// is not one, the setup's addressRule refuses it, the certificate or key
// cannot be used, or the address cannot be bound (the port in use).
bool openHttpServer(const std::string& address, const HttpServerSetup& setup, std::string& error);
HttpListening httpServerListening();
// The address that is listened on, as an address bar writes it:
// "127.0.0.1:8048", "[::1]:8048".
std::string httpServerAddress();
// From any thread: the feed has new messages for the event streams.
void httpFeedChanged();
// The server's thread and its workers begin to answer.
void startHttpServer();
// The event streams are given the feed's last messages (at most half a
// second), no new request is taken and idle connections are closed, the
// requests under way finish (at most 5 s), then every connection is closed
// and the threads end. An answer or a piece still being made on a worker is
// waited for, whatever its time: what it waits on needs a limit of its own.
void stopHttpServer();

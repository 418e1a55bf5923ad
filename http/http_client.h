// A synchronous HTTP/1.1 client, one request per connection, over TCP or
// TLS: for a program that hands something to another server and must know
// whether it was taken. Linux only (OpenSSL); the Windows build has none.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct HttpField {
    std::string name, value;
};

// What to send.
struct HttpCall {
    std::string method = "GET";
    // http://HOST[:PORT][/PATH][?QUERY] or https://...; an IPv6 address in
    // brackets. The fragment is not sent.
    std::string url;
    // Beside Host, Content-Length and "Connection: close", which the client
    // writes itself.
    std::vector<HttpField> headers;
    std::string body;
    // The whole exchange: name lookup, connection, TLS handshake, request and
    // reply. A name that the system's resolver is slow over may hold it up to
    // the resolver's own limit.
    std::chrono::milliseconds timeLimit{10000};
    // https: certificates (PEM) trusted beside the system's store.
    std::string caFile;
    // A reply whose body is longer is an error.
    size_t bodyLimit = 1024 * 1024;
};

// What came back.
struct HttpResponse {
    int status = 0;
    std::vector<HttpField> headers;   // names in lower case, in the order received
    std::string body;
};

enum class HttpOutcome {
    answered,   // a whole reply came, whatever its status
    timedOut,   // the time limit passed first
    failed,     // anything else: the URL, the name, the connection, the certificate, the reply
};

// Sends `call` and reads the reply into `response`. For https the server's
// certificate must chain to the system's store or `caFile`, and name the
// URL's host (its DNS name, or its IP address). Unless answered, `error`
// says what went wrong, naming the host.
HttpOutcome httpSend(const HttpCall& call, HttpResponse& response, std::string& error);

// Whether `url` is one httpSend can send to (http:// or https://, a host,
// a port in range); false with the reason in `error`.
bool httpUrlUsable(const std::string& url, std::string& error);

// The value of the reply's header `name` (any case), "" when it has none.
std::string responseHeader(const HttpResponse& response, const std::string& name);

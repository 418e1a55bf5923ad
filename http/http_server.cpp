#include "http/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "http/tls_stream.h"
#include "platform/platform.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A client that has sent no whole request head in this time is closed (its
// TLS handshake, when it has one, is given as long again).
constexpr auto REQUEST_LIMIT = std::chrono::seconds(10);
// A request's body that has not come whole in this time closes its connection.
constexpr auto BODY_LIMIT = std::chrono::seconds(30);
// A reply, or an event, that the client does not take in this time closes it.
constexpr auto WRITE_LIMIT = std::chrono::seconds(30);
// After refusing a body, what the client still sends is read and dropped for
// at most this long, so that its close does not reset the refusal away.
constexpr auto LINGER_LIMIT = std::chrono::seconds(2);
// Proxies and browsers keep a quiet event stream open when it says something.
constexpr auto KEEP_ALIVE_PERIOD = std::chrono::seconds(15);
constexpr size_t HEADER_LIMIT = 16 * 1024;
// An event stream's client that has this much unread is not reading: closed.
constexpr size_t STREAM_BACKLOG_BYTES = 1024 * 1024;
// Connections beyond the cap that are answered 503 at once, at most.
constexpr size_t REFUSED_AT_ONCE = 64;
// A browser that lost its event stream asks again after this many milliseconds.
constexpr int RECONNECT_MS = 2000;
// At the end, the server's last handlers are given this long.
constexpr int STOP_DRAIN_MS = 200;
// At the end, the open pages are given this long to take the feed's last
// messages (the last unit's end); a client that does not read loses only them.
constexpr auto LAST_CHANGES_LIMIT = std::chrono::milliseconds(500);
// At the end, the requests under way are given this long to finish.
constexpr auto REQUESTS_LIMIT = std::chrono::seconds(5);
constexpr auto STOP_POLL = std::chrono::milliseconds(10);
const char* const DEFAULT_HOST = "127.0.0.1";
const char* const TEXT_TYPE = "text/plain; charset=utf-8";
const char* const SERVICE_UNAVAILABLE =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 35\r\n"
    "Connection: close\r\nRetry-After: 2\r\n\r\ntoo many connections: try it again\n";
// What a client that asked before sending its body (Expect: 100-continue) is told.
const char* const CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)), keepAlive(stream.get_executor()) {}
    beast::tcp_stream stream;
    std::shared_ptr<TlsStream> tls;      // null: plain HTTP
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::optional<BodyParser> bodyParser;
    std::list<std::shared_ptr<Connection>>::iterator place;
    bool waiting = true;                 // for a request's head
    Clock::time_point waitingSince = Clock::now();
    bool answering = false;              // a request's head is read, its reply not yet sent whole
    bool closed = false;
    // An event stream.
    bool streaming = false;
    uint64_t lastSent = 0;
    std::string outbox;
    std::string inFlight;
    bool writing = false;
    net::steady_timer keepAlive;
    char unread[256];   // what a stream's client sends, dropped
};
using ConnectionPointer = std::shared_ptr<Connection>;

HttpServerSetup setup;
std::unique_ptr<net::io_context> io;
std::unique_ptr<tcp::acceptor> acceptor;
std::string listenedHost;   // as the address gave it
bool tlsOn = false;
std::thread serverThread;
// The pieces of big bodies are made here, one piece of each at a time, and
// the answers when the setup says so, so that reading a big ledger or waiting
// on a database never holds up the event streams on the server's thread.
std::unique_ptr<net::io_context> workers;
std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> workersKept;
std::vector<std::thread> workerPool;
std::list<ConnectionPointer> connections;
size_t refusing = 0;
bool stopping = false;   // on the server's thread: no new request is taken
std::atomic<bool> deliveryPosted{false};

void readRequest(const ConnectionPointer& c);

void closeConnection(const ConnectionPointer& c) {
    if (c->closed) return;
    c->closed = true;
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.close();
    c->keepAlive.cancel();
    connections.erase(c->place);
}

// The connection that has waited longest for a request's head, or null.
ConnectionPointer longestWaiting() {
    ConnectionPointer oldest;
    for (const ConnectionPointer& c : connections)
        if (c->waiting && (!oldest || c->waitingSince < oldest->waitingSince)) oldest = c;
    return oldest;
}

// A TLS client would take the plain 503 for a broken handshake: it is closed.
void refuse(tcp::socket socket) {
    if (refusing >= REFUSED_AT_ONCE || tlsOn) return;   // closed as it goes out of scope
    ++refusing;
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    net::async_write(*held, net::buffer(SERVICE_UNAVAILABLE, std::strlen(SERVICE_UNAVAILABLE)),
                     [held](beast::error_code, size_t) {
                         --refusing;
                         beast::error_code ignored;
                         held->shutdown(tcp::socket::shutdown_both, ignored);
                         held->close(ignored);
                     });
}

// The reads and writes of a connection, over TLS when it has a session.

template <class Message, class Done>
void writeMessage(const ConnectionPointer& c, Message& message, Done done) {
    if (c->tls) return tlsWrite(*c->tls, message, TlsDone(std::move(done)));
    http::async_write(c->stream, message, std::move(done));
}

template <class Done>
void writeBytes(const ConnectionPointer& c, net::const_buffer bytes, Done done) {
    if (c->tls) return tlsWrite(*c->tls, bytes, TlsDone(std::move(done)));
    net::async_write(c->stream, bytes, std::move(done));
}

template <class Done>
void readHead(const ConnectionPointer& c, Done done) {
    if (c->tls) return tlsReadHead(*c->tls, c->buffer, *c->parser, TlsDone(std::move(done)));
    http::async_read_header(c->stream, c->buffer, *c->parser, std::move(done));
}

template <class Done>
void readBody(const ConnectionPointer& c, Done done) {
    if (c->tls) return tlsReadBody(*c->tls, c->buffer, *c->bodyParser, TlsDone(std::move(done)));
    http::async_read(c->stream, c->buffer, *c->bodyParser, std::move(done));
}

// The connection's requests are over: the next one, or its close.
void requestDone(const ConnectionPointer& c, bool keepOpen) {
    if (!keepOpen || stopping) return closeConnection(c);
    readRequest(c);
}

// What the client still sends is dropped until it closes, or for at most
// LINGER_LIMIT: a refusal it has not read yet is not reset away.
void dropUntilClosed(const ConnectionPointer& c) {
    c->stream.async_read_some(net::buffer(c->unread), [c](beast::error_code error, size_t) {
        if (c->closed) return;
        if (error) return closeConnection(c);
        dropUntilClosed(c);
    });
}

void lingerThenClose(const ConnectionPointer& c) {
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.expires_after(LINGER_LIMIT);
    dropUntilClosed(c);
}

template <class Body>
void setHeaders(http::response<Body>& response, const HttpReply& reply) {
    if (!reply.contentType.empty()) response.set(http::field::content_type, reply.contentType);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    for (const auto& header : reply.headers) response.set(header.first, header.second);
}

template <class Response>
void writeResponse(const ConnectionPointer& c, const std::shared_ptr<Response>& response, bool keepOpen,
                   bool linger = false) {
    c->stream.expires_after(WRITE_LIMIT);
    writeMessage(c, *response, [c, response, keepOpen, linger](beast::error_code error, size_t) {
        if (c->closed) return;
        if (!error && linger) return lingerThenClose(c);
        if (error) return closeConnection(c);
        requestDone(c, keepOpen);
    });
}

void sendReply(const ConnectionPointer& c, const HttpReply& reply, bool head, bool keepOpen, bool linger = false) {
    if (head) {
        auto response = std::make_shared<http::response<http::empty_body>>(http::status(reply.status), 11);
        setHeaders(*response, reply);
        response->content_length(reply.body.size());
        response->keep_alive(keepOpen);
        return writeResponse(c, response, keepOpen, linger);
    }
    auto response = std::make_shared<http::response<http::string_body>>(http::status(reply.status), 11);
    setHeaders(*response, reply);
    response->body() = reply.body;
    response->prepare_payload();
    response->keep_alive(keepOpen);
    writeResponse(c, response, keepOpen, linger);
}

// Big bodies: a chunked reply whose pieces are made on the workers and
// written here, one piece in flight at a time, so that what is held stays
// within a piece or two however big the body.

struct Download {
    ConnectionPointer c;
    std::function<bool(std::string&)> pieces;   // touched on the workers only
    bool keepOpen = false;
    std::string out;                             // what is being written, on the server's thread
};
using DownloadPointer = std::shared_ptr<Download>;

void writePiece(const DownloadPointer& d, std::string chunk, bool more);

std::string chunkOf(const std::string& piece) {
    if (piece.empty()) return "";
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return size + piece + "\r\n";
}

void makeNextPiece(const DownloadPointer& d) {
    net::post(*workers, [d] {
        std::string piece;
        const bool more = d->pieces(piece);
        std::string chunk = chunkOf(piece);
        if (!more) chunk += "0\r\n\r\n";
        net::post(*io, [d, chunk = std::move(chunk), more]() mutable { writePiece(d, std::move(chunk), more); });
    });
}

void writePiece(const DownloadPointer& d, std::string chunk, bool more) {
    if (d->c->closed) return;
    if (chunk.empty() && more) return makeNextPiece(d);
    d->out += chunk;
    d->c->stream.expires_after(WRITE_LIMIT);
    writeBytes(d->c, net::buffer(d->out), [d, more](beast::error_code error, size_t) {
        if (d->c->closed) return;
        d->out.clear();
        if (error) return closeConnection(d->c);
        if (more) return makeNextPiece(d);
        requestDone(d->c, d->keepOpen);
    });
}

void sendPieces(const ConnectionPointer& c, const HttpReply& reply, bool head, bool keepOpen) {
    http::response<http::empty_body> response(http::status(reply.status), 11);
    setHeaders(response, reply);
    response.chunked(true);
    response.keep_alive(keepOpen);
    auto d = std::make_shared<Download>();
    d->c = c;
    d->pieces = reply.pieces;
    d->keepOpen = keepOpen;
    std::ostringstream headText;
    headText << response.base();
    d->out = headText.str();
    if (head) return writePiece(d, "", false);
    makeNextPiece(d);
}

// "GET, HEAD", and with `last` "GET and HEAD".
std::string methodList(const char* between, const char* last) {
    std::string list;
    for (size_t i = 0; i < setup.methods.size(); ++i)
        list += (i == 0 ? "" : i + 1 == setup.methods.size() ? last : between) + setup.methods[i];
    return list;
}

void sendRefusal(const ConnectionPointer& c, int status, const std::string& reason, bool linger = false) {
    HttpReply reply = plainReply(status, reason);
    if (status == 405) reply.headers.push_back({"Allow", methodList(", ", ", ")});
    sendReply(c, reply, false, false, linger);
}

// Event streams.

void flushStream(const ConnectionPointer& c) {
    if (c->closed || c->writing || c->outbox.empty()) return;
    c->writing = true;
    c->inFlight.swap(c->outbox);
    c->outbox.clear();
    c->stream.expires_after(WRITE_LIMIT);
    writeBytes(c, net::buffer(c->inFlight), [c](beast::error_code error, size_t) {
        c->writing = false;
        if (c->closed) return;
        if (error) return closeConnection(c);
        c->stream.expires_never();
        c->inFlight.clear();
        flushStream(c);
    });
}

void queueOnStream(const ConnectionPointer& c, const std::string& text) {
    c->outbox += text;
    if (c->outbox.size() > STREAM_BACKLOG_BYTES) return closeConnection(c);
    flushStream(c);
}

void keepStreamAlive(const ConnectionPointer& c) {
    c->keepAlive.expires_after(KEEP_ALIVE_PERIOD);
    c->keepAlive.async_wait([c](beast::error_code error) {
        if (error || c->closed) return;
        queueOnStream(c, ": keep-alive\n\n");
        keepStreamAlive(c);
    });
}

// An event stream's client has nothing more to say: a read kept pending
// sees it go at once, so that its connection is freed then and not at the
// next write, up to a keep-alive period later. What it sends is dropped, so
// the read may bypass a TLS session.
void watchForClose(const ConnectionPointer& c) {
    c->stream.socket().async_read_some(net::buffer(c->unread), [c](beast::error_code error, size_t) {
        if (c->closed) return;
        if (error) return closeConnection(c);
        watchForClose(c);
    });
}

// An answer, and for an event stream the messages it starts with.
struct Answer {
    HttpReply reply;
    std::string streamStart;
    uint64_t lastSent = 0;
};

void findStreamStart(Answer& out) {
    std::vector<FeedMessage> messages;
    uint64_t number = 0;
    if (!out.reply.lastEventId.empty() && setup.changesAfter &&
        setup.changesAfter(out.reply.lastEventId, messages, number)) {
        out.lastSent = number;
        for (const FeedMessage& message : messages) {
            out.streamStart += message.text;
            out.lastSent = message.number;
        }
        return;
    }
    const FeedMessage snapshot = setup.snapshot();
    out.streamStart = snapshot.text;
    out.lastSent = snapshot.number;
}

Answer answerOf(const HttpRequest& request) {
    Answer out{setup.answer(request), "", 0};
    if (out.reply.eventStream && !setup.snapshot) out.reply = plainReply(404, "no event stream here");
    if (out.reply.eventStream && request.method != "HEAD") findStreamStart(out);
    return out;
}

void deliverChanges();

void startStream(const ConnectionPointer& c, const Answer& answer) {
    c->streaming = true;
    c->answering = false;
    c->stream.expires_never();
    c->outbox = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: " +
                std::to_string(RECONNECT_MS) + "\n\n";
    c->outbox += answer.streamStart;
    c->lastSent = answer.lastSent;
    flushStream(c);
    keepStreamAlive(c);
    watchForClose(c);
    // Made on a worker: what the feed gained since then.
    if (setup.answerOnWorkers) deliverChanges();
}

// On the server's thread: what the feed gained since each stream's last message.
void deliverChanges() {
    deliveryPosted = false;
    if (!setup.changesAbove) return;
    uint64_t oldest = UINT64_MAX;
    for (const ConnectionPointer& c : connections)
        if (c->streaming && c->lastSent < oldest) oldest = c->lastSent;
    if (oldest == UINT64_MAX) return;
    std::vector<FeedMessage> messages;
    const bool whole = setup.changesAbove(oldest, messages);
    const std::list<ConnectionPointer> streams(connections.begin(), connections.end());
    for (const ConnectionPointer& c : streams) {
        if (!c->streaming || c->closed) continue;
        // A client so far behind that its changes are gone starts again from a snapshot.
        if (!whole && c->lastSent == oldest) {
            closeConnection(c);
            continue;
        }
        std::string text;
        for (const FeedMessage& message : messages)
            if (message.number > c->lastSent) {
                text += message.text;
                c->lastSent = message.number;
            }
        if (!text.empty()) queueOnStream(c, text);
    }
}

// On the server's thread: every event stream has handed all it was given to the system.
bool streamsSent() {
    for (const ConnectionPointer& c : connections)
        if (c->streaming && !c->closed && (c->writing || !c->outbox.empty())) return false;
    return true;
}

// On the server's thread: no request is under way.
bool requestsDone() {
    for (const ConnectionPointer& c : connections)
        if (c->answering && !c->closed) return false;
    return true;
}

// On the caller's thread: asks the server's thread `done` until it says
// yes, or until `deadline`.
void waitOnServer(bool (*done)(), Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        // Shared: a question still queued at the deadline outlives this call.
        auto told = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = told->get_future();
        net::post(*io, [told, done] { told->set_value(done()); });
        if (answer.wait_until(deadline) == std::future_status::ready && answer.get()) return;
        std::this_thread::sleep_for(STOP_POLL);
    }
}

// On the server's thread: no connection is taken or kept for another request.
void stopTakingRequests() {
    stopping = true;
    beast::error_code ignored;
    acceptor->close(ignored);
    for (const ConnectionPointer& c : std::list<ConnectionPointer>(connections))
        if (c->waiting) closeConnection(c);
}

// Requests.

std::string headerValue(const http::fields& fields, const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : std::string(it->value());
}

template <class Body>
HttpRequest requestOf(const http::request<Body>& request, std::string body) {
    return {std::string(request.method_string()), std::string(request.target()), headerValue(request, "Host"),
            headerValue(request, "Authorization"), headerValue(request, "Cookie"),
            headerValue(request, "Last-Event-ID"), headerValue(request, "Content-Type"), std::move(body)};
}

// On the server's thread.
void sendAnswer(const ConnectionPointer& c, const Answer& answer, bool head, bool keepAliveAsked) {
    if (c->closed) return;
    const HttpReply& reply = answer.reply;
    if (reply.eventStream && !head) {
        if (stopping) return closeConnection(c);
        return startStream(c, answer);
    }
    const bool keepOpen = keepAliveAsked && !reply.eventStream && !stopping;
    if (reply.eventStream) {
        HttpReply headers = reply;
        headers.contentType = "text/event-stream";
        return sendReply(c, headers, true, false);
    }
    if (reply.pieces) return sendPieces(c, reply, head, keepOpen);
    sendReply(c, reply, head, keepOpen);
}

void answer(const ConnectionPointer& c, HttpRequest request, bool keepAliveAsked) {
    const bool head = request.method == "HEAD";
    if (!setup.answerOnWorkers) return sendAnswer(c, answerOf(request), head, keepAliveAsked);
    net::post(*workers, [c, request = std::move(request), head, keepAliveAsked] {
        Answer made = answerOf(request);
        net::post(*io, [c, made = std::move(made), head, keepAliveAsked] {
            sendAnswer(c, made, head, keepAliveAsked);
        });
    });
}

bool methodAllowed(beast::string_view method) {
    for (const std::string& allowed : setup.methods)
        if (method == allowed) return true;
    return false;
}

std::string sizeText(size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

void sendTooLarge(const ConnectionPointer& c) {
    sendRefusal(c, 413, "a request's body here is at most " + sizeText(setup.bodyLimit), true);
}

// The ends of a connection that are no request of ours and get no answer.
bool connectionEnded(const beast::error_code& error) {
    return error == http::error::end_of_stream || error == beast::error::timeout || error == net::error::eof ||
           error == net::error::operation_aborted || error == net::error::connection_reset || tlsStreamCut(error);
}

void onBody(const ConnectionPointer& c, beast::error_code error) {
    if (c->closed) return;
    if (error == http::error::body_limit) return sendTooLarge(c);
    if (connectionEnded(error) || error == http::error::partial_message) return closeConnection(c);
    if (error) return sendRefusal(c, 400, "not a request: " + error.message());
    http::request<http::string_body>& request = c->bodyParser->get();
    answer(c, requestOf(request, std::move(request.body())), request.keep_alive());
}

void readWholeBody(const ConnectionPointer& c) {
    c->bodyParser.emplace(std::move(*c->parser));
    c->bodyParser->body_limit(setup.bodyLimit);
    c->stream.expires_after(BODY_LIMIT);
    readBody(c, [c](beast::error_code error, size_t) { onBody(c, error); });
}

// The head is read: the body, when the request has one and may.
void onHead(const ConnectionPointer& c) {
    const http::request<http::empty_body>& request = c->parser->get();
    if (!methodAllowed(request.method_string()))
        return sendRefusal(c, 405, "only " + methodList(", ", " and ") + " are answered");
    if (c->parser->is_done()) return answer(c, requestOf(request, ""), request.keep_alive());
    const bool bodyless = request.method() == http::verb::get || request.method() == http::verb::head;
    // A GET or HEAD with a body is no request of ours.
    if (bodyless || setup.bodyLimit == 0) return sendRefusal(c, 400, "a request here has no body", true);
    const auto length = c->parser->content_length();
    if (length && *length > setup.bodyLimit) return sendTooLarge(c);
    if (!beast::iequals(request[http::field::expect], "100-continue")) return readWholeBody(c);
    c->stream.expires_after(WRITE_LIMIT);
    writeBytes(c, net::buffer(CONTINUE, std::strlen(CONTINUE)), [c](beast::error_code error, size_t) {
        if (c->closed) return;
        if (error) return closeConnection(c);
        readWholeBody(c);
    });
}

void onRequestHead(const ConnectionPointer& c, beast::error_code error) {
    if (c->closed) return;
    c->waiting = false;
    c->answering = true;
    if (error == http::error::header_limit) return sendRefusal(c, 431, "the request's head is over 16 KiB");
    if (connectionEnded(error)) return closeConnection(c);
    if (error) return sendRefusal(c, 400, "not a request: " + error.message());
    onHead(c);
}

void readRequest(const ConnectionPointer& c) {
    c->parser.emplace();
    c->parser->header_limit(HEADER_LIMIT);
    // A body's length is weighed once the method is known (onHead).
    if (setup.bodyLimit > 0) c->parser->body_limit(boost::none);
    c->bodyParser.reset();
    c->waiting = true;
    c->answering = false;
    c->waitingSince = Clock::now();
    c->stream.expires_after(REQUEST_LIMIT);
    readHead(c, [c](beast::error_code error, size_t) { onRequestHead(c, error); });
}

// A failed handshake just closes.
void shakeHands(const ConnectionPointer& c) {
    c->tls = tlsStreamOver(c->stream);
    c->stream.expires_after(REQUEST_LIMIT);
    tlsHandshake(*c->tls, [c](beast::error_code error) {
        if (c->closed) return;
        if (error) return closeConnection(c);
        readRequest(c);
    });
}

void acceptNext() {
    acceptor->async_accept([](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || stopping) return;
        if (!error) {
            platformKeepFromChildren(intptr_t(socket.native_handle()));
            if (connections.size() >= MAX_CONNECTIONS) {
                if (ConnectionPointer idle = longestWaiting()) closeConnection(idle);
            }
            if (connections.size() >= MAX_CONNECTIONS) {
                refuse(std::move(socket));
            } else {
                auto c = std::make_shared<Connection>(std::move(socket));
                connections.push_front(c);
                c->place = connections.begin();
                if (tlsOn)
                    shakeHands(c);
                else
                    readRequest(c);
            }
        }
        acceptNext();
    });
}

// An IPv4 address mapped into IPv6 (::ffff:127.0.0.1) is the IPv4 one.
net::ip::address unmapped(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

bool splitAddress(const std::string& address, std::string& host, unsigned& port) {
    size_t colon = address.rfind(':');
    std::string portText = colon == std::string::npos ? address : address.substr(colon + 1);
    host = colon == std::string::npos ? DEFAULT_HOST : address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || portText.empty() || portText.size() > 5) return false;
    port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + unsigned(c - '0');
    }
    return port <= 65535;
}

}  // namespace

HttpReply plainReply(int status, const std::string& reason) { return bodyReply(status, TEXT_TYPE, reason + "\n"); }

HttpReply bodyReply(int status, const char* type, std::string body) {
    HttpReply out;
    out.status = status;
    out.contentType = type;
    out.body = std::move(body);
    return out;
}

bool openHttpServer(const std::string& address, const HttpServerSetup& serverSetup, std::string& error) {
    setup = serverSetup;
    const std::string option = setup.option;
    std::string host;
    unsigned port = 0;
    if (!splitAddress(address, host, port)) {
        error = "option '" + option + "' needs [HOST:]PORT, a port from 0 to 65535 (0: any free one), not '" +
                address + "'";
        return false;
    }
    io = std::make_unique<net::io_context>(1);
    beast::error_code failure;
    tcp::resolver resolver(*io);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, failure);
    if (failure || found.empty()) {
        error = "option '" + option + "': cannot find the address '" + host + "'";
        return false;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    if (setup.addressRule) {
        error = setup.addressRule(unmapped(endpoint.address()).is_loopback());
        if (!error.empty()) return false;
    }
    tlsOn = !setup.tlsCert.empty() || !setup.tlsKey.empty();
    if (tlsOn && !loadTlsIdentity(setup.tlsCert, setup.tlsKey, error)) return false;
    acceptor = std::make_unique<tcp::acceptor>(*io);
    acceptor->open(endpoint.protocol(), failure);
    // A worker that outlives the station must not keep the page's port.
    if (!failure) platformKeepFromChildren(intptr_t(acceptor->native_handle()));
    if (!failure && platformListenerReusesAddress()) acceptor->set_option(net::socket_base::reuse_address(true), failure);
    if (!failure) acceptor->bind(endpoint, failure);
    if (!failure) acceptor->listen(net::socket_base::max_listen_connections, failure);
    if (failure) {
        error = "option '" + option + "': cannot listen on " + address + ": " + failure.message();
        acceptor.reset();
        return false;
    }
    listenedHost = host;
    stopping = false;
    return true;
}

std::string httpServerAddress() {
    beast::error_code ignored;
    return httpServerListening().address + ":" + std::to_string(acceptor->local_endpoint(ignored).port());
}

HttpListening httpServerListening() {
    beast::error_code ignored;
    const net::ip::address address = acceptor->local_endpoint(ignored).address();
    const std::string text = address.to_string();
    return {listenedHost, address.is_v6() ? "[" + text + "]" : text, unmapped(address).is_loopback(),
            address.is_unspecified()};
}

void httpFeedChanged() {
    if (!io || !setup.changesAbove || deliveryPosted.exchange(true)) return;
    net::post(*io, deliverChanges);
}

void startHttpServer() {
    acceptNext();
    workers = std::make_unique<net::io_context>();
    workersKept = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(workers->get_executor());
    for (size_t i = 0; i < setup.workerThreads; ++i) workerPool.emplace_back([] { workers->run(); });
    serverThread = std::thread([] { io->run(); });
}

void stopHttpServer() {
    // The feed's last messages (the last unit's end) go out before the
    // server stops, or the pages would never see them.
    if (setup.changesAbove) {
        net::post(*io, deliverChanges);
        waitOnServer(streamsSent, Clock::now() + LAST_CHANGES_LIMIT);
    }
    net::post(*io, stopTakingRequests);
    waitOnServer(requestsDone, Clock::now() + REQUESTS_LIMIT);
    // A piece or an answer being made is finished; the rest are dropped.
    workers->stop();
    for (std::thread& thread : workerPool) thread.join();
    workerPool.clear();
    io->stop();
    if (serverThread.joinable()) serverThread.join();
    // The thread is over: what is left is closed here, and the handlers it
    // leaves run once, each finding its connection closed.
    for (const ConnectionPointer& c : std::list<ConnectionPointer>(connections)) closeConnection(c);
    beast::error_code ignored;
    acceptor->close(ignored);
    io->restart();
    io->run_for(std::chrono::milliseconds(STOP_DRAIN_MS));
    acceptor.reset();
    workersKept.reset();
    workers.reset();
    io.reset();
    dropTlsIdentity();
}

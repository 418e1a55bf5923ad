#include "web/http_server.h"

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

#include "platform/platform.h"
#include "web/station_feed.h"
#include "web/web_routes.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A client that has sent no whole request head in this time is closed.
constexpr auto REQUEST_LIMIT = std::chrono::seconds(10);
// A reply, or an event, that the client does not take in this time closes it.
constexpr auto WRITE_LIMIT = std::chrono::seconds(30);
// Proxies and browsers keep a quiet event stream open when it says something.
constexpr auto KEEP_ALIVE_PERIOD = std::chrono::seconds(15);
// Past this the parser reports header_limit and onRequestHead answers 431. The text of that reply
// names 16 KiB, so the two change together.
constexpr size_t HEADER_LIMIT = 16 * 1024;
// An event stream's client that has this much unread is not reading: closed.
constexpr size_t STREAM_BACKLOG_BYTES = 1024 * 1024;
// Connections beyond the cap that are answered 503 at once, at most.
constexpr size_t REFUSED_AT_ONCE = 64;
// A browser that lost its event stream asks again after this many milliseconds.
constexpr int RECONNECT_MS = 2000;
// At the station's end, the server's last handlers are given this long.
constexpr int STOP_DRAIN_MS = 200;
// At the station's end, the open pages are given this long to take its last
// changes (the last unit's end); a client that does not read loses only them.
constexpr auto LAST_CHANGES_LIMIT = std::chrono::milliseconds(500);
constexpr auto LAST_CHANGES_POLL = std::chrono::milliseconds(10);
const char* const DEFAULT_HOST = "127.0.0.1";
// Sent as it stands, with no response object. Content-Length is counted by hand: 34 characters and
// the newline make 35, so a new text needs a new count.
const char* const SERVICE_UNAVAILABLE =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 35\r\n"
    "Connection: close\r\nRetry-After: 2\r\n\r\ntoo many connections: try it again\n";

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)), keepAlive(stream.get_executor()) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::list<std::shared_ptr<Connection>>::iterator place;
    bool waiting = true;                 // for a request's head
    Clock::time_point waitingSince = Clock::now();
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

std::unique_ptr<net::io_context> io;
std::unique_ptr<tcp::acceptor> acceptor;
std::string listenedHost;   // as --web gave it
std::thread serverThread;
// Record downloads make their pieces here, one piece of each at a time, so
// that reading a big ledger never holds up the page's answers and event
// streams on the server's thread. Two threads: a long first pass over the
// ledger (the CSV's) leaves the other for a unit's page.
constexpr int DOWNLOAD_THREADS = 2;
std::unique_ptr<net::io_context> downloads;
std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> downloadsKept;
std::vector<std::thread> downloadThreads;
std::list<ConnectionPointer> connections;
// Replies of 503 still being written. Their sockets are not in connections, so they need a limit
// of their own.
size_t refusing = 0;
// True while a deliverChanges is queued and has not begun, so that a burst of changes queues it
// once.
std::atomic<bool> deliveryPosted{false};

void readRequest(const ConnectionPointer& c);

// Can be called twice, as the second call returns at once. Closing the stream and cancelling the
// timer make the pending handlers run with an error. The erase changes the connections list, so a
// loop that may close connections has to walk a copy of it.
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
    // Kept-alive connections between two requests count as waiting too. Streams and replies under
    // way have waiting set to false and are never chosen.
    ConnectionPointer oldest;
    for (const ConnectionPointer& c : connections)
        if (c->waiting && (!oldest || c->waitingSince < oldest->waitingSince)) oldest = c;
    return oldest;
}

void refuse(tcp::socket socket) {
    if (refusing >= REFUSED_AT_ONCE) return;   // closed as it goes out of scope
    ++refusing;
    // Shared so that the handler's copy keeps the socket open until the write has ended.
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    net::async_write(*held, net::buffer(SERVICE_UNAVAILABLE, std::strlen(SERVICE_UNAVAILABLE)),
                     [held](beast::error_code, size_t) {
                         --refusing;
                         beast::error_code ignored;
                         held->shutdown(tcp::socket::shutdown_both, ignored);
                         held->close(ignored);
                     });
}

template <class Body>
void setHeaders(http::response<Body>& response, const WebReply& reply) {
    if (!reply.contentType.empty()) response.set(http::field::content_type, reply.contentType);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    // Applied last, and set replaces a field of the same name: a reply can override the fields
    // above, and of two equal names in its list the later one stays.
    for (const auto& header : reply.headers) response.set(header.first, header.second);
}

// The write only refers to the response, so the handler holds a share of it until the end. A
// connection kept open goes back to readRequest from here, which closes the request loop.
template <class Response>
void writeResponse(const ConnectionPointer& c, const std::shared_ptr<Response>& response, bool keepOpen) {
    c->stream.expires_after(WRITE_LIMIT);
    http::async_write(c->stream, *response, [c, response, keepOpen](beast::error_code error, size_t) {
        if (c->closed) return;
        if (error || !keepOpen) return closeConnection(c);
        readRequest(c);
    });
}

void sendReply(const ConnectionPointer& c, const WebReply& reply, bool head, bool keepOpen) {
    if (head) {
        auto response = std::make_shared<http::response<http::empty_body>>(http::status(reply.status), 11);
        setHeaders(*response, reply);
        // A HEAD reply states the length that the GET would have, but carries no body.
        response->content_length(reply.body.size());
        response->keep_alive(keepOpen);
        return writeResponse(c, response, keepOpen);
    }
    auto response = std::make_shared<http::response<http::string_body>>(http::status(reply.status), 11);
    setHeaders(*response, reply);
    response->body() = reply.body;
    response->prepare_payload();
    response->keep_alive(keepOpen);
    writeResponse(c, response, keepOpen);
}

// Record downloads: a chunked reply whose pieces are made on the downloads'
// threads and written here, one piece in flight at a time, so that what is
// held stays within a piece or two however big the ledger.

struct Download {
    ConnectionPointer c;
    std::function<bool(std::string&)> pieces;   // touched on the downloads' threads only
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
    net::post(*downloads, [d] {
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
    net::async_write(d->c->stream, net::buffer(d->out), [d, more](beast::error_code error, size_t) {
        if (d->c->closed) return;
        d->out.clear();
        if (error) return closeConnection(d->c);
        if (more) return makeNextPiece(d);
        if (!d->keepOpen) return closeConnection(d->c);
        readRequest(d->c);
    });
}

void sendPieces(const ConnectionPointer& c, const WebReply& reply, bool head, bool keepOpen) {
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

// Closes after the reply in every case: behind a malformed head or an unread body, the next bytes
// cannot be taken for the start of a new request.
void sendRefusal(const ConnectionPointer& c, int status, const std::string& reason) {
    WebReply reply = plainReply(status, reason);
    if (status == 405) reply.headers.push_back({"Allow", "GET, HEAD"});
    sendReply(c, reply, false, false);
}

// Event streams.

void flushStream(const ConnectionPointer& c) {
    // One write at a time, since two overlapping writes on a stream could mix their bytes. Text
    // queued during a write stays in the outbox, and the write's handler calls this again to send
    // it.
    if (c->closed || c->writing || c->outbox.empty()) return;
    c->writing = true;
    c->inFlight.swap(c->outbox);
    c->outbox.clear();
    c->stream.expires_after(WRITE_LIMIT);
    net::async_write(c->stream, net::buffer(c->inFlight), [c](beast::error_code error, size_t) {
        c->writing = false;
        if (c->closed) return;
        if (error) return closeConnection(c);
        // Without this, the deadline of the finished write would stay set on a stream that is
        // merely quiet.
        c->stream.expires_never();
        c->inFlight.clear();
        flushStream(c);
    });
}

// The limit counts the outbox alone, not the text already in flight. This may close the
// connection, so the caller must not take it for open afterwards.
void queueOnStream(const ConnectionPointer& c, const std::string& text) {
    c->outbox += text;
    if (c->outbox.size() > STREAM_BACKLOG_BYTES) return closeConnection(c);
    flushStream(c);
}

// A line that begins with a colon is a comment in the event stream format, and browsers pass over
// it. No read is pending on a stream, so a client that has gone shows up only when a write fails,
// and this makes sure there is one.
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
// next write, up to a keep-alive period later.
void watchForClose(const ConnectionPointer& c) {
    c->stream.socket().async_read_some(net::buffer(c->unread), [c](beast::error_code error, size_t) {
        if (c->closed) return;
        if (error) return closeConnection(c);
        watchForClose(c);
    });
}

void startStream(const ConnectionPointer& c, const std::string& lastEventId) {
    c->streaming = true;
    c->stream.expires_never();
    c->outbox = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: " +
                std::to_string(RECONNECT_MS) + "\n\n";
    std::vector<FeedMessage> messages;
    uint64_t number = 0;
    if (!lastEventId.empty() && changesAfter(lastEventId, messages, number)) {
        c->lastSent = number;
        for (const FeedMessage& message : messages) {
            c->outbox += message.text;
            c->lastSent = message.number;
        }
    } else {
        const FeedMessage snapshot = snapshotMessage();
        c->outbox += snapshot.text;
        c->lastSent = snapshot.number;
    }
    flushStream(c);
    keepStreamAlive(c);
    watchForClose(c);
}

// On the server's thread: what the station added since each stream's last message.
void deliverChanges() {
    // Cleared before the feed is read: a change that arrives during this run then queues another.
    // Cleared at the end, it could wipe out the notice of a change this run did not see.
    deliveryPosted = false;
    // The feed is asked once, from the stream furthest behind, and each stream then picks its
    // share. UINT64_MAX left unchanged means there is no stream.
    uint64_t oldest = UINT64_MAX;
    for (const ConnectionPointer& c : connections)
        if (c->streaming && c->lastSent < oldest) oldest = c->lastSent;
    if (oldest == UINT64_MAX) return;
    std::vector<FeedMessage> messages;
    const bool whole = changesAbove(oldest, messages);
    const std::list<ConnectionPointer> streams(connections.begin(), connections.end());
    for (const ConnectionPointer& c : streams) {
        if (!c->streaming || c->closed) continue;
        // A client so far behind that its changes are gone starts again from a snapshot.
        if (!whole && c->lastSent == oldest) {
            closeConnection(c);
            continue;
        }
        // With messages 5, 6 and 7 and lastSent at 5, the stream gets 6 and 7 as one text and
        // lastSent becomes 7.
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

// On the station's thread, as it ends: its last changes go out before the
// server stops, or the pages would never see how the last unit ended.
void sendLastChanges() {
    const auto deadline = Clock::now() + LAST_CHANGES_LIMIT;
    net::post(*io, deliverChanges);
    while (Clock::now() < deadline) {
        // Shared: a question still queued at the deadline outlives this call.
        auto sent = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = sent->get_future();
        net::post(*io, [sent] { sent->set_value(streamsSent()); });
        // The wait has the same deadline, so a busy server thread cannot hold the station beyond
        // the limit. An answer of false leads to another question after the pause.
        if (answer.wait_until(deadline) == std::future_status::ready && answer.get()) return;
        std::this_thread::sleep_for(LAST_CHANGES_POLL);
    }
}

// On the station's thread.
void onFeedChanged() {
    // The exchange returns the old value: of three changes made before the server's thread gets to
    // run, the first posts and the other two return, and one delivery carries all three.
    if (!io || deliveryPosted.exchange(true)) return;
    net::post(*io, deliverChanges);
}

// Requests.

std::string headerValue(const http::request<http::empty_body>& request, const char* name) {
    auto it = request.find(name);
    return it == request.end() ? std::string() : std::string(it->value());
}

void answer(const ConnectionPointer& c) {
    const http::request<http::empty_body>& request = c->parser->get();
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) return sendRefusal(c, 405, "only GET and HEAD are answered");
    // A GET or HEAD with a body is no request of ours.
    if (!c->parser->is_done()) return sendRefusal(c, 400, "a request here has no body");
    WebRequest webRequest{std::string(request.method_string()), std::string(request.target()),
                          headerValue(request, "Host"), headerValue(request, "Authorization"),
                          headerValue(request, "Cookie"), headerValue(request, "Last-Event-ID")};
    const WebReply reply = answerRequest(webRequest);
    if (reply.eventStream && !head) return startStream(c, reply.lastEventId);
    const bool keepOpen = request.keep_alive() && !reply.eventStream;
    if (reply.eventStream) {
        WebReply headers = reply;
        headers.contentType = "text/event-stream";
        return sendReply(c, headers, true, false);
    }
    if (reply.pieces) return sendPieces(c, reply, head, keepOpen);
    sendReply(c, reply, head, keepOpen);
}

void onRequestHead(const ConnectionPointer& c, beast::error_code error) {
    if (c->closed) return;
    // From here longestWaiting no longer picks this connection, so a reply being sent is not cut
    // off to make room.
    c->waiting = false;
    if (error == http::error::header_limit) return sendRefusal(c, 431, "the request's head is over 16 KiB");
    // The client has gone or its time is up, so there is nobody to answer. Other errors mean bytes
    // that are not HTTP and get a 400.
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == net::error::eof ||
        error == net::error::operation_aborted || error == net::error::connection_reset)
        return closeConnection(c);
    if (error) return sendRefusal(c, 400, "not a request: " + error.message());
    answer(c);
}

void readRequest(const ConnectionPointer& c) {
    // A parser takes one message only, so each request gets a new one. The buffer is kept, as it
    // may already hold the start of the next request.
    c->parser.emplace();
    c->parser->header_limit(HEADER_LIMIT);
    c->waiting = true;
    c->waitingSince = Clock::now();
    c->stream.expires_after(REQUEST_LIMIT);
    http::async_read_header(c->stream, c->buffer, *c->parser,
                            [c](beast::error_code error, size_t) { onRequestHead(c, error); });
}

void acceptNext() {
    acceptor->async_accept([](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted) return;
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

// Splits at the last colon, so "[::1]:80" gives host "::1" and port 80, while "8080" alone gives
// the default host. ":80" fails for its empty host. Five digits at most keep the sum from
// overflowing before the range check.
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

bool openWebServer(const std::string& address, bool tokenGiven, std::string& error) {
    std::string host;
    unsigned port = 0;
    if (!splitAddress(address, host, port)) {
        error = "option '--web' needs [HOST:]PORT, a port from 0 to 65535 (0: any free one), not '" + address + "'";
        return false;
    }
    io = std::make_unique<net::io_context>(1);
    beast::error_code failure;
    tcp::resolver resolver(*io);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, failure);
    if (failure || found.empty()) {
        error = "option '--web': cannot find the address '" + host + "'";
        return false;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    if (!unmapped(endpoint.address()).is_loopback() && !tokenGiven) {
        error = "option '--web' beyond the loopback address needs '--web-token FILE'";
        return false;
    }
    acceptor = std::make_unique<tcp::acceptor>(*io);
    acceptor->open(endpoint.protocol(), failure);
    // A worker that outlives the station must not keep the page's port.
    if (!failure) platformKeepFromChildren(intptr_t(acceptor->native_handle()));
    if (!failure && platformListenerReusesAddress()) acceptor->set_option(net::socket_base::reuse_address(true), failure);
    if (!failure) acceptor->bind(endpoint, failure);
    if (!failure) acceptor->listen(net::socket_base::max_listen_connections, failure);
    if (failure) {
        error = "option '--web': cannot listen on " + address + ": " + failure.message();
        acceptor.reset();
        return false;
    }
    listenedHost = host;
    return true;
}

std::string webServerAddress() {
    beast::error_code ignored;
    return webServerListening().address + ":" + std::to_string(acceptor->local_endpoint(ignored).port());
}

WebListening webServerListening() {
    beast::error_code ignored;
    const net::ip::address address = acceptor->local_endpoint(ignored).address();
    const std::string text = address.to_string();
    return {listenedHost, address.is_v6() ? "[" + text + "]" : text, unmapped(address).is_loopback(),
            address.is_unspecified()};
}

void startWebServer() {
    setFeedListener(onFeedChanged);
    acceptNext();
    downloads = std::make_unique<net::io_context>();
    downloadsKept = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
        downloads->get_executor());
    for (int i = 0; i < DOWNLOAD_THREADS; ++i) downloadThreads.emplace_back([] { downloads->run(); });
    serverThread = std::thread([] { io->run(); });
}

void stopWebServer() {
    setFeedListener(nullptr);
    sendLastChanges();
    // A download's piece being made is finished; the rest are dropped.
    downloads->stop();
    for (std::thread& thread : downloadThreads) thread.join();
    downloadThreads.clear();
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
    downloadsKept.reset();
    downloads.reset();
    io.reset();
}

/*
 * Talks to a server on the loopback address over blocking sockets, with poll and a fixed end time
 * bounding the reads of replies and events. A one-shot request goes from httpGet through
 * httpExchange to replyFrom, which looks for the blank line after the headers, has readHead take
 * them apart and then chooses how the body ends. replyFrom knows no socket: it pulls text through
 * a callback. EventStream keeps its connection open instead, and pending_ holds the bytes that
 * came but are not used yet, from the constructor to next and from one call of next to another.
 */
#include "harness/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever"; at 0 it still reports
// bytes that are already there.
int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Appends what arrives within the time left; false at the end of the stream or the time.
bool readMore(int fd, std::string& into, Clock::time_point end) {
    pollfd p{fd, POLLIN, 0};
    // One poll and at most one read per call, so callers loop until they have what they look for.
    // An error ends the reading just as a close or a timeout does.
    if (poll(&p, 1, msLeft(end)) <= 0) return false;
    char data[65536];
    const ssize_t got = read(fd, data, sizeof data);
    if (got <= 0) return false;
    into.append(data, size_t(got));
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The status and headers of `head` (up to the blank line).
void readHead(const std::string& head, HttpReply& reply) {
    size_t at = head.find("\r\n");
    const std::string statusLine = head.substr(0, at);
    if (statusLine.compare(0, 9, "HTTP/1.1 ") == 0) reply.status = std::atoi(statusLine.c_str() + 9);
    // `at` stands on the CRLF before the next header line. `head` keeps the CRLF of its last
    // header, where at + 2 equals its size and the loop ends. A name that comes twice keeps its
    // last value.
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            reply.headers[lower(line.substr(0, colon))] = line.substr(value);
        }
        at = end;
    }
}

}  // namespace

int connectToPort(int port) {
    // Close-on-exec, so that a child process started meanwhile does not inherit the connection and
    // hold it open after the test closes it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Walks from size line to size line. In "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, the
// data is the 5 bytes from 3, and the next size line starts at 1 + 2 + 5 + 2 = 10. strtoul stops
// at the first character that is no hex digit, so a chunk extension after ";" is passed over. On
// false, `data` keeps the chunks that were whole.
bool dechunked(const std::string& body, std::string& data) {
    data.clear();
    for (size_t at = 0;;) {
        const size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos) return false;
        const size_t size = std::strtoul(body.substr(at, lineEnd - at).c_str(), nullptr, 16);
        if (size == 0) return body.compare(lineEnd + 2, 2, "\r\n") == 0;
        if (body.size() < lineEnd + 2 + size + 2) return false;
        data.append(body, lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

HttpReply replyFrom(const std::function<bool(std::string&)>& more, bool head) {
    HttpReply reply;
    std::string text;
    size_t headEnd = std::string::npos;
    while ((headEnd = text.find("\r\n\r\n")) == std::string::npos)
        if (!more(text)) break;
    if (headEnd != std::string::npos) {
        readHead(text.substr(0, headEnd + 2), reply);
        reply.body = text.substr(headEnd + 4);
        const auto length = reply.headers.find("content-length");
        const auto coding = reply.headers.find("transfer-encoding");
        // The reply to a HEAD request may announce a body that never follows; waiting for it would
        // use up the time limit.
        if (coding != reply.headers.end() && coding->second == "chunked" && !head) {
            // The last chunk ends the body: only then is it taken apart.
            auto whole = [&] {
                const std::string& b = reply.body;
                // The CRLF in front makes sure the 0 is a whole size line: "10\r\n" followed by
                // data that starts with a line end also ends in "0\r\n\r\n".
                return b.compare(0, 5, "0\r\n\r\n") == 0 ||
                       (b.size() >= 7 && b.compare(b.size() - 7, 7, "\r\n0\r\n\r\n") == 0);
            };
            while (!whole() && more(reply.body)) {
            }
            std::string data;
            dechunked(reply.body, data);
            reply.body = data;
        } else if (length != reply.headers.end() && !head) {
            // Bytes beyond the announced length that came in the same read stay in the body.
            const size_t want = size_t(std::atol(length->second.c_str()));
            while (reply.body.size() < want && more(reply.body)) {
            }
        } else if (length == reply.headers.end()) {
            while (more(reply.body)) {
            }
        }
    }
    return reply;
}

HttpReply httpExchange(int port, const std::string& request, int timeoutMs) {
    const int fd = connectToPort(port);
    if (fd < 0) return HttpReply();
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < request.size()) {
        // Without MSG_NOSIGNAL, a server that has already closed would end the whole test process
        // with SIGPIPE.
        const ssize_t wrote = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;   // the server may answer before it has read it all
        sent += size_t(wrote);
    }
    const HttpReply reply =
        replyFrom([&](std::string& into) { return readMore(fd, into, end); }, request.compare(0, 5, "HEAD ") == 0);
    close(fd);
    return reply;
}

long msUntilClosed(int fd, int timeoutMs) {
    const auto start = Clock::now();
    pollfd p{fd, POLLIN, 0};
    char data[4096];
    while (poll(&p, 1, timeoutMs) > 0)
        if (read(fd, data, sizeof data) <= 0)
            return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return -1;
}

HttpReply httpGet(int port, const std::string& target, const std::string& headers, int timeoutMs) {
    // "Connection: close" lets a reply without a length end at once instead of at the time limit.
    // The last CRLF is the blank line that ends the request, so `headers` must end its own lines.
    return httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n",
                    timeoutMs);
}

int pagePortIn(const std::string& stationOutput) {
    const std::string mark = "the station's page is at http://";
    const size_t at = stationOutput.find(mark);
    if (at == std::string::npos) return 0;
    // After the host, which an IPv6 address writes in brackets.
    const size_t host = at + mark.size();
    // The search for the port's colon starts at the closing bracket, because the address in
    // "[::1]:8080" has colons of its own; atoi then stops at whatever follows the digits.
    const size_t bracket = stationOutput.compare(host, 1, "[") == 0 ? stationOutput.find(']', host) : host;
    const size_t colon = bracket == std::string::npos ? bracket : stationOutput.find(':', bracket);
    return colon == std::string::npos ? 0 : std::atoi(stationOutput.c_str() + colon + 1);
}

// Any failure on the way leaves status_ at 0; the socket, if there is one, stays open until the
// destructor.
EventStream::EventStream(int port, const std::string& headers) {
    fd_ = connectToPort(port);
    if (fd_ < 0) return;
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" +
                                headers + "\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return;
    const auto end = Clock::now() + std::chrono::seconds(15);
    size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(fd_, pending_, end)) return;
    HttpReply reply;
    readHead(pending_.substr(0, headEnd + 2), reply);
    status_ = reply.status;
    // Only the head goes: the first events may have come in the same read.
    pending_.erase(0, headEnd + 4);
}

EventStream::~EventStream() {
    if (fd_ >= 0) close(fd_);
}

// Uses up what is buffered before it reads, so even a timeout of 0 delivers an event that is
// already here. A block cut off by the timeout stays in pending_ for the next call. "id: 7\ndata:
// a\ndata: b\n\n" gives id "7", event "message" and data "a\nb".
bool EventStream::next(StreamEvent& event, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t blank;
        while ((blank = pending_.find("\n\n")) != std::string::npos) {
            // Keeps the first of the two line ends, so that the loop below finds an end for the
            // last line as well.
            const std::string block = pending_.substr(0, blank + 1);
            pending_.erase(0, blank + 2);
            event = {"", "message", ""};
            bool any = false;
            for (size_t at = 0, lineEnd; (lineEnd = block.find('\n', at)) != std::string::npos; at = lineEnd + 1) {
                const std::string line = block.substr(at, lineEnd - at);
                if (line.empty()) continue;
                if (line[0] == ':') {
                    ++comments_;
                    continue;
                }
                const size_t colon = line.find(':');
                const std::string field = line.substr(0, colon);
                std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                if (!value.empty() && value[0] == ' ') value.erase(0, 1);
                if (field == "id") event.id = value;
                if (field == "event") event.event = value;
                if (field == "data") {
                    event.data += (any ? "\n" : "") + value;
                    any = true;
                }
            }
            // A block without a data line, such as a keep-alive comment, is no event: the search
            // goes on with the next block.
            if (any) return true;
        }
        if (fd_ < 0 || !readMore(fd_, pending_, end)) return false;
    }
}

// One end time for all the calls of next, so that a stream of other events cannot stretch the
// wait. The skipped events are gone for later calls.
bool EventStream::nextNamed(const std::string& name, StreamEvent& event, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (next(event, msLeft(end)))
        if (event.event == name) return true;
    return false;
}

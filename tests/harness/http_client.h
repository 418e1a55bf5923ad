// A plain HTTP/1.1 client over TCP for the tests of the HTTP server and the pages:
// requests written byte for byte as a test wants them (also malformed), and
// a reader of an event stream. Linux only.
#pragma once
#include <functional>
#include <map>
#include <string>

struct HttpReply {
    int status = 0;                              // 0: no reply
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A connection to 127.0.0.1:`port`; -1 when refused.
int connectToPort(int port);
// Sends `request` as it is and reads the reply until its end (Content-Length
// or the connection's close), at most `timeoutMs`.
HttpReply httpExchange(int port, const std::string& request, int timeoutMs = 15000);
// A reply read from `more`, which appends what arrives and is false at the
// stream's end or its time limit; `head`: the reply of a HEAD request.
HttpReply replyFrom(const std::function<bool(std::string&)>& more, bool head);
// A chunked body's data; false while its last chunk has not come whole.
bool dechunked(const std::string& body, std::string& data);
// Reads `fd` until the far end closes it, at most `timeoutMs`: the time it took, or -1.
long msUntilClosed(int fd, int timeoutMs);
// GET `target` with the headers given ("Name: value\r\n" each).
HttpReply httpGet(int port, const std::string& target, const std::string& headers = "", int timeoutMs = 15000);
// The port of the page from the station's first line about it; 0 when not shown.
int pagePortIn(const std::string& stationOutput);

struct StreamEvent {
    std::string id;
    std::string event;   // "message" when the stream named none
    std::string data;
};

// /api/events, read as a browser reads it.
class EventStream {
public:
    EventStream(int port, const std::string& headers = "");
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    // The reply's status line and headers; 0 when none came.
    int status() const { return status_; }
    // The next event within `timeoutMs`; false when none came (or the stream ended).
    bool next(StreamEvent& event, int timeoutMs);
    // The next event named `name`, skipping others.
    bool nextNamed(const std::string& name, StreamEvent& event, int timeoutMs);
    // Comments (": keep-alive") seen so far.
    int comments() const { return comments_; }

private:
    int fd_ = -1;
    int status_ = 0;
    int comments_ = 0;
    std::string pending_;
};

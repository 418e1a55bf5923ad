// What the web server answers: a request, as the HTTP layer has read it,
// into a reply. Read-only: no request starts, stops or answers anything.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct WebSettings {
    std::string token;        // "": no token asked (a loopback address without --web-token)
    std::string recordsPath;  // --records, "": the record endpoints answer 404
    std::string reportDir;    // --report-dir
    // The names a request's Host may give (pageHostNames), or any name: a
    // page on every address of the computer is reached by names it cannot
    // know, and needs the token, which a site that rebinds a name never has.
    std::vector<std::string> hostNames;
    bool anyHost = false;
};
void setWebSettings(const WebSettings& settings);

struct WebRequest {
    std::string method;         // "GET" or "HEAD"; the HTTP layer answers the others itself
    std::string target;         // as sent: "/api/records?serial=ZR-12AB34CD"
    std::string host;           // the Host header's value, "" when absent
    std::string authorization;  // the header's value, "" when absent
    std::string cookie;
    std::string lastEventId;    // Last-Event-ID
};

struct WebReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // /api/events: the HTTP layer keeps the connection and streams the
    // changes after `lastEventId` (a snapshot first when that is none).
    bool eventStream = false;
    std::string lastEventId;
    // A body too big to hold (the ledger's records): when set, the HTTP layer
    // sends it in chunks, each call appending the next piece to its argument
    // until one returns false, made on a thread apart from the one that
    // answers the page and its event streams. `body` is then unused.
    std::function<bool(std::string& piece)> pieces;
};

WebReply answerRequest(const WebRequest& request);

// The short replies the HTTP layer makes itself: a status and one line of reason.
WebReply plainReply(int status, const std::string& reason);

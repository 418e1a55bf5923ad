// The HTTP(S) peer of harness/http_peer.py as a child process: it takes what
// a program under test sends, notes it, and answers as a test tells it.
// Linux only.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "harness/process.h"

struct HttpPeerSetup {
    std::string dir;        // its port file and its record of requests go here
    int failFirst = 0;      // the first requests answered 500
    bool silent = false;    // takes connections and never answers
    int delayMs = 0;        // each answer held back this long
    int port = 0;           // 0: any free one
    std::string tlsCert, tlsKey;   // TLS only, with these PEM files
};

struct PeerRequest {
    std::string method, path, body;
    std::map<std::string, std::string> headers;   // names in lower case
    double time = 0;   // when it came, in seconds since the epoch
    int underWay = 0;  // requests the peer was answering when it came, itself included
};

class HttpPeer {
public:
    // Started and listening on 127.0.0.1, or port() is 0.
    explicit HttpPeer(const HttpPeerSetup& setup);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;
    int port() const { return port_; }
    // Every request taken so far, in the order they came.
    std::vector<PeerRequest> requests() const;
    // Waits until at least `count` requests came (or `timeoutMs` passed).
    bool waitForRequests(size_t count, int timeoutMs) const;
    // Gone: connections are refused from now on.
    void stop();

private:
    ChildProcess process_;
    std::string record_;
    int port_ = 0;
};

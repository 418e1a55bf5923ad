/*
 * Runs the Python peer as a child process and talks to it through its command line and two files
 * in the setup's folder. The constructor waits for the port file to learn where the peer listens;
 * requests() reads the record file anew at each call, and waitForRequests repeats that until
 * enough lines are there. Nothing is cached here, so the record can still be read after stop().
 */
#include "harness/http_peer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

const char* const PYTHON = "/usr/bin/python3";
constexpr int START_LIMIT_MS = 10000;
constexpr auto POLL = std::chrono::milliseconds(20);

std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

HttpPeer::HttpPeer(const HttpPeerSetup& setup) : record_(setup.dir + "/peer-requests.jsonl") {
    const std::string portFile = setup.dir + "/peer-port";
    // Must go before the start: the loop below takes the first text it finds, and would connect
    // the test to a port that is no longer served.
    std::remove(portFile.c_str());   // an earlier peer's, in the same folder
    ProcessOptions options;
    std::vector<std::string>& arguments = options.arguments;
    arguments = {ZR48_HTTP_PEER, "--port-file", portFile, "--record", record_};
    if (setup.failFirst > 0) arguments.insert(arguments.end(), {"--fail-first", std::to_string(setup.failFirst)});
    if (setup.silent) arguments.push_back("--silent");
    if (setup.delayMs > 0) arguments.insert(arguments.end(), {"--delay-ms", std::to_string(setup.delayMs)});
    if (setup.port > 0) arguments.insert(arguments.end(), {"--port", std::to_string(setup.port)});
    if (!setup.tlsCert.empty())
        arguments.insert(arguments.end(), {"--tls-cert", setup.tlsCert, "--tls-key", setup.tlsKey});
    process_ = startProcess(PYTHON, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_LIMIT_MS);
    // Ends early when the child has exited, for instance over a bad argument, instead of sitting
    // out the whole limit; port_ then stays 0.
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline && !waitForExit(process_, 0)) {
        const std::string text = wholeFile(portFile);
        if (!text.empty()) port_ = std::stoi(text);
        else std::this_thread::sleep_for(POLL);
    }
}

HttpPeer::~HttpPeer() { stop(); }

void HttpPeer::stop() {
    // Leaves alone a child that never started or has already ended.
    if (!process_.exited && process_.pid > 0) killProcess(process_);
}

std::vector<PeerRequest> HttpPeer::requests() const {
    std::vector<PeerRequest> taken;
    std::istringstream lines(wholeFile(record_));
    std::string line;
    while (std::getline(lines, line)) {
        // With exceptions off, broken text comes back as a discarded value instead of a throw.
        const nlohmann::json noted = nlohmann::json::parse(line, nullptr, false);
        if (noted.is_discarded()) continue;   // a line still being written
        PeerRequest request{noted["method"], noted["path"], noted["body"], {}, noted["time"], noted["underWay"]};
        for (const auto& [name, value] : noted["headers"].items()) request.headers[name] = value;
        taken.push_back(request);
    }
    return taken;
}

// Counts before it looks at the clock, so a timeout of 0 still checks once. A half-written line
// does not count yet.
bool HttpPeer::waitForRequests(size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (requests().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL);
    }
    return true;
}

// zr48-http-test-server: the HTTP server of http/ with routes of its own,
// for the tests of what the server does apart from any page. Linux only.
//
//   zr48-http-test-server [--workers] [--post] [--body-limit BYTES] [--tls CERT KEY] ADDRESS
//
// GET /now answers at once; GET /slow?ms=N after N ms; GET
// /pieces?count=C&ms=N in C pieces, each made in N ms; POST /echo answers
// "TYPE\nBODY"; GET /emit?text=T adds T to the feed that /api/events
// streams. It prints "listening on ADDRESS" once it listens, and at SIGTERM
// "stopping", stops the server and prints "stopped"; exit 0, or 2 when it
// cannot listen.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/request_target.h"

namespace {

std::mutex feedLock;
std::vector<FeedMessage> feed;   // every message, numbered from 1

std::string messageText(uint64_t number, const std::string& kind, const std::string& data) {
    return "id: " + std::to_string(number) + "\nevent: " + kind + "\ndata: " + data + "\n\n";
}

FeedMessage snapshot() {
    std::lock_guard<std::mutex> hold(feedLock);
    const uint64_t newest = feed.size();
    return {newest, messageText(newest, "snapshot", std::to_string(newest))};
}

bool changesAbove(uint64_t above, std::vector<FeedMessage>& messages) {
    std::lock_guard<std::mutex> hold(feedLock);
    messages.assign(feed.begin() + long(above < feed.size() ? above : feed.size()), feed.end());
    return true;
}

bool changesAfter(const std::string& lastEventId, std::vector<FeedMessage>& messages, uint64_t& number) {
    number = std::strtoull(lastEventId.c_str(), nullptr, 10);
    return changesAbove(number, messages);
}

HttpReply textReply(const std::string& text) {
    HttpReply reply = plainReply(200, "");
    reply.body = text;
    return reply;
}

HttpReply answer(const HttpRequest& request) {
    const Target target = targetOf(request.target);
    if (request.method == "POST") {
        if (target.path == "/echo") return textReply(request.contentType + "\n" + request.body);
        return plainReply(404, "no such page");
    }
    if (target.path == "/now") return textReply("now\n");
    if (target.path == "/slow") {
        const int ms = std::atoi(queryValue(target, "ms").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return textReply("slept " + std::to_string(ms) + " ms\n");
    }
    if (target.path == "/pieces") {
        const int count = std::atoi(queryValue(target, "count").c_str());
        const int ms = std::atoi(queryValue(target, "ms").c_str());
        HttpReply reply = plainReply(200, "");
        auto made = std::make_shared<int>(0);
        reply.pieces = [count, ms, made](std::string& piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            piece += "piece " + std::to_string(++*made) + "\n";
            return *made < count;
        };
        return reply;
    }
    if (target.path == "/emit") {
        {
            std::lock_guard<std::mutex> hold(feedLock);
            feed.push_back({feed.size() + 1, messageText(feed.size() + 1, "text", queryValue(target, "text"))});
        }
        httpFeedChanged();
        return textReply("emitted\n");
    }
    if (target.path == "/api/events") {
        HttpReply reply;
        reply.eventStream = true;
        reply.lastEventId = request.lastEventId;
        return reply;
    }
    return plainReply(404, "no such page");
}

}  // namespace

int main(int argc, char* argv[]) {
    HttpServerSetup setup;
    setup.option = "--listen";
    setup.answer = answer;
    setup.snapshot = snapshot;
    setup.changesAfter = changesAfter;
    setup.changesAbove = changesAbove;
    std::string address;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--workers") {
            setup.answerOnWorkers = true;
        } else if (argument == "--post") {
            setup.methods.push_back("POST");
        } else if (argument == "--body-limit" && i + 1 < argc) {
            setup.bodyLimit = std::strtoul(argv[++i], nullptr, 10);
        } else if (argument == "--tls" && i + 2 < argc) {
            setup.tlsCert = argv[++i];
            setup.tlsKey = argv[++i];
        } else {
            address = argument;
        }
    }
    // Taken by sigwait below, never by a thread of the server.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::string error;
    if (!openHttpServer(address, setup, error)) {
        std::fprintf(stderr, "zr48-http-test-server: %s\n", error.c_str());
        return 2;
    }
    startHttpServer();
    std::fprintf(stderr, "listening on %s\n", httpServerAddress().c_str());
    int signal = 0;
    sigwait(&ending, &signal);
    std::fprintf(stderr, "stopping\n");
    stopHttpServer();
    std::fprintf(stderr, "stopped\n");
    return 0;
}

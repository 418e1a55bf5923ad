// The station's page open in browsers, for the station's case of the
// benchmark: each client fetches the page, then holds its event stream and
// reads every message, as a page left open on a supervisor's desk does.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct PageClients {
    std::vector<int> streams;         // one socket per client, its event stream
    std::vector<std::string> received;
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::string failure;
};

// Opens `count` clients against http://address/ ("HOST:PORT"); they read on
// a thread of their own until closePageClients.
void openPageClients(PageClients& clients, const std::string& address, int count);
// Closes them; the fewest messages of a kind ("end", say) that any client read.
int closePageClients(PageClients& clients, const std::string& kind);

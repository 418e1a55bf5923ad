// The station's page open in browsers, for the station's case of the
// benchmark: each client fetches the page, then holds its event stream and
// reads every message, as a page left open on a supervisor's desk does.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/http_client.h"

struct PageClients {
    std::vector<std::unique_ptr<EventStream>> streams;
    std::vector<int> ends;            // the units' end events each stream has read
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::string failure;
};

// Opens `count` clients against the page on 127.0.0.1:`port`; they read on a
// thread of their own until closePageClients.
void openPageClients(PageClients& clients, int port, int count);
// Closes them; the fewest units' ends that any client read.
int closePageClients(PageClients& clients);

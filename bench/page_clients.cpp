/*
 * Fetches the page and opens an event stream for each client, then counts their end events on one
 * thread. Streams and counts have no lock: they are set up before that thread starts and touched
 * again after its join. The thread starts even after a failure, so closePageClients must still
 * run.
 */
#include "page_clients.h"

#include <algorithm>

namespace {

// Each stream is read in turn, this long at most while it says nothing.
constexpr int TURN_MS = 10;

void readStreams(PageClients& clients) {
    StreamEvent event;
    // The flag is checked once a round, so 50 silent streams can hold up a stop for about 500 ms.
    while (!clients.stopping)
        for (size_t i = 0; i < clients.streams.size(); ++i)
            if (clients.streams[i]->next(event, TURN_MS) && event.event == "end") ++clients.ends[i];
}

}  // namespace

void openPageClients(PageClients& clients, int port, int count) {
    for (int i = 0; i < count && clients.failure.empty(); ++i) {
        const HttpReply page = httpGet(port, "/");
        if (page.status != 200 || page.body.find("</html>") == std::string::npos)
            clients.failure = "a page client got no page";
        clients.streams.push_back(std::make_unique<EventStream>(port));
        if (clients.streams.back()->status() != 200) clients.failure = "an event stream was refused";
    }
    clients.ends.assign(clients.streams.size(), 0);
    clients.reader = std::thread(readStreams, std::ref(clients));
}

int closePageClients(PageClients& clients) {
    clients.stopping = true;
    if (clients.reader.joinable()) clients.reader.join();
    clients.streams.clear();
    return clients.ends.empty() ? 0 : *std::min_element(clients.ends.begin(), clients.ends.end());
}

#include "page_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace {

constexpr int POLL_MS = 100;
constexpr size_t READ_SIZE = 16384;

int connectTo(const std::string& address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(std::stoi(address.substr(colon + 1))));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

std::string request(const std::string& path, const char* connection) {
    return "GET " + path + " HTTP/1.1\r\nHost: station\r\nConnection: " + connection + "\r\n\r\n";
}

bool answeredOk(const std::string& response) { return response.rfind("HTTP/1.1 200", 0) == 0; }

// The page itself, read to its end as a browser loads it.
bool fetchPage(const std::string& address) {
    const int fd = connectTo(address);
    if (fd < 0) return false;
    std::string response;
    char buffer[READ_SIZE];
    ssize_t n = sendAll(fd, request("/", "close")) ? 1 : 0;
    while (n > 0 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, size_t(n));
    close(fd);
    return answeredOk(response) && response.find("</html>") != std::string::npos;
}

void readStreams(PageClients& clients) {
    std::vector<pollfd> fds;
    for (int fd : clients.streams) fds.push_back({fd, POLLIN, 0});
    char buffer[READ_SIZE];
    while (!clients.stopping) {
        if (poll(fds.data(), fds.size(), POLL_MS) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) clients.received[i].append(buffer, size_t(n));
            else fds[i].fd = -1;   // the station has gone; poll skips it from now on
        }
    }
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

void openPageClients(PageClients& clients, const std::string& address, int count) {
    for (int i = 0; i < count && clients.failure.empty(); ++i) {
        if (!fetchPage(address)) clients.failure = "a page client got no page from " + address;
        const int fd = connectTo(address);
        if (fd < 0 || !sendAll(fd, request("/api/events", "keep-alive"))) {
            clients.failure = "a page client could not open its event stream";
            if (fd >= 0) close(fd);
            break;
        }
        clients.streams.push_back(fd);
    }
    clients.received.assign(clients.streams.size(), std::string());
    clients.reader = std::thread(readStreams, std::ref(clients));
}

int closePageClients(PageClients& clients, const std::string& kind) {
    clients.stopping = true;
    if (clients.reader.joinable()) clients.reader.join();
    for (int fd : clients.streams) close(fd);
    int fewest = clients.received.empty() ? 0 : INT_MAX;
    for (const std::string& stream : clients.received) {
        if (!answeredOk(stream)) clients.failure = "an event stream was refused";
        fewest = std::min(fewest, int(occurrences(stream, "\nevent: " + kind + "\n")));
    }
    return fewest;
}

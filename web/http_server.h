// The web page's HTTP server (Boost.Beast over Boost.Asio), on a thread of
// its own: it reads requests, hands them to the routes, and streams the
// station's changes to the clients of /api/events. A client that sends
// nothing for 10 s, or does not read what it is sent, is closed; at most
// MAX_CONNECTIONS are open, the one that has waited longest without a whole
// request giving way to a new one. Nothing here waits on the station.
#pragma once
#include <cstddef>
#include <string>

inline constexpr size_t MAX_CONNECTIONS = 128;

// Binds and listens on `address` ("[HOST:]PORT", HOST 127.0.0.1 when left
// out, an IPv6 HOST in brackets). An address beyond the loopback range needs
// `tokenGiven`. False, with the usage line in `error`, when the address is
// not one, needs a token, or cannot be bound (the port in use).
bool openWebServer(const std::string& address, bool tokenGiven, std::string& error);
// The address that is listened on, as an address bar writes it:
// "127.0.0.1:8048", "[::1]:8048".
std::string webServerAddress();
// What is listened on, for the names the page answers to.
struct WebListening {
    std::string host;       // the HOST of --web as given, 127.0.0.1 when left out
    std::string address;    // the bound address as an address bar writes it: "127.0.0.1", "[::1]"
    bool loopback = false;  // 127.0.0.0/8, ::1, or either mapped, as ::ffff:127.0.0.1
    bool wildcard = false;  // 0.0.0.0 or ::: every address of the computer
};
WebListening webServerListening();
// The server's thread begins to answer.
void startWebServer();
// Closes every connection and ends the thread.
void stopWebServer();

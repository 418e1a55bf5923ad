// Who may look at a page: everyone who can reach it, or, with a token, only
// a client that shows the token: as "Authorization: Bearer TOKEN", as the
// cookie a browser was given for it, or once as "?token=TOKEN", which a
// browser exchanges for that cookie. And under which names: a page asked for
// under a name it does not listen on is another site's (DNS rebinding), whose
// script would read our replies.
#pragma once
#include <string>
#include <vector>

#include "http/http_server.h"
#include "http/request_target.h"

// The token: the first line of the file at `path`, without its line end.
// False, with the usage line in `error` (naming `option`, "--web-token"),
// when the file is missing or unreadable, its first line is empty or holds
// what a header or a cookie cannot carry, or other users may read it.
bool readTokenFile(const std::string& path, const std::string& option, std::string& token, std::string& error);

// Equal, in a time that does not depend on where they differ.
bool sameSecret(const std::string& given, const std::string& secret);

// The token a request shows in its Authorization header ("Bearer TOKEN"),
// "" when none.
std::string bearerToken(const std::string& authorization);
// The value of the cookie `name` in a Cookie header, "" when none.
std::string cookieValue(const std::string& cookieHeader, const std::string& name);
// The Set-Cookie value that hands the browser the token as the cookie
// `name`; `secure`: sent back over TLS only.
std::string tokenCookie(const std::string& name, const std::string& token, bool secure);

// The names (lower case, as a Host header writes them) of a page that
// listens on `address` ("127.0.0.1", "[::1]"), asked for as `written` (the
// HOST of its address as given): both, and for a loopback address also
// localhost, 127.0.0.1 and [::1], which a browser or an SSH tunnel on the
// computer reaches it by.
std::vector<std::string> pageHostNames(const std::string& written, const std::string& address, bool loopback);
// Whether the Host header's value `host`, "NAME" or "NAME:PORT", names one of
// `names`. Any port: a tunnel or a proxy may bring the page to another one.
bool hostNamed(const std::string& host, const std::vector<std::string>& names);

struct PageAccess {
    std::string token;         // "": no token is asked
    std::string cookie;        // the name of the cookie that carries it: "zr48_token"
    std::string realm;         // of WWW-Authenticate: the program's name
    bool secureCookie = false; // over TLS: the cookie is sent back over TLS only
    // The names a request's Host may give (pageHostNames), or any name: a
    // page on every address of the computer is reached by names it cannot
    // know, and needs the token, which a site that rebinds a name never has.
    std::vector<std::string> hostNames;
    bool anyHost = false;
};

// True when the request's Host names the page; otherwise `refusal` is the
// answer: 400 without a Host (no HTTP/1.1 request), 421 for another name.
bool hostAccepted(const HttpRequest& request, const PageAccess& access, HttpReply& refusal);
// True when the request shows the token, or none is asked; otherwise
// `refusal` is the answer: for the right "?token=" a 303 to the target
// without it that sets the cookie, else 401.
bool tokenAdmitted(const HttpRequest& request, const Target& target, const PageAccess& access, HttpReply& refusal);
// The gate of a page, in this order: hostAccepted, a trickyPath (404), then
// tokenAdmitted. True when the request may go on to its route.
bool pageAdmitted(const HttpRequest& request, const Target& target, const PageAccess& access, HttpReply& refusal);

// Who may look at the page: everyone who can reach a loopback address, or,
// with --web-token, only a client that shows the token: as
// "Authorization: Bearer TOKEN", as the cookie a browser was given for it,
// or once as "?token=TOKEN", which a browser exchanges for that cookie. And
// under which names: a page asked for under a name it does not listen on is
// another site's (DNS rebinding), whose script would read our replies.
#pragma once
#include <string>
#include <vector>

inline constexpr const char* TOKEN_COOKIE = "zr48_token";

// The token: the first line of the file at `path`, without its line end.
// False, with the usage line in `error`, when the file is missing or
// unreadable, its first line is empty, or other users may read it.
bool readWebToken(const std::string& path, std::string& token, std::string& error);

// Equal, in a time that does not depend on where they differ.
bool sameSecret(const std::string& given, const std::string& secret);

// The token a request shows in its Authorization header ("Bearer TOKEN"),
// "" when none.
std::string bearerToken(const std::string& authorization);
// The value of the cookie `name` in a Cookie header, "" when none.
std::string cookieValue(const std::string& cookieHeader, const std::string& name);
// The Set-Cookie value that hands the browser the token.
std::string tokenCookie(const std::string& token);

// The names (lower case, as a Host header writes them) of a page that
// listens on `address` ("127.0.0.1", "[::1]"), asked for as `written` (the
// HOST of --web as given): both, and for a loopback address also localhost,
// 127.0.0.1 and [::1], which a browser or an SSH tunnel on the computer
// reaches it by.
std::vector<std::string> pageHostNames(const std::string& written, const std::string& address, bool loopback);
// Whether the Host header's value `host`, "NAME" or "NAME:PORT", names one of
// `names`. Any port: a tunnel or a proxy may bring the page to another one.
bool hostNamed(const std::string& host, const std::vector<std::string>& names);

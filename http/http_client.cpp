/*
 * Sends one HTTP/1.1 request over a connection of its own and reads the whole reply, all before a
 * single deadline that httpSend fixes at the start. The URL and headers are checked first; then
 * sendPlain or sendTls looks up the name, connects, shakes hands if it is TLS, and exchanges the
 * messages. A step starts an asynchronous operation and runs the io_context until it ends, so the
 * caller blocks. Between steps `answered` means go on; the first other outcome ends the call, with
 * its reason in `error`.
 */
#include "http/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = ssl::stream<beast::tcp_stream>;

// A reply whose header is longer than this fails the read in exchange.
constexpr size_t HEADER_LIMIT = 64 * 1024;
const char* const HTTP_PORT = "80";
const char* const HTTPS_PORT = "443";

struct Url {
    bool tls = false;
    std::string host;     // without an IPv6 address's brackets
    std::string port;
    std::string target;   // path and query
    std::string where;    // HOST:PORT, for the error lines
    std::string hostHeader;
};

std::string lowerCase(std::string text) {
    // The cast matters for bytes above 127: as negative values they would be outside what tolower
    // accepts.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isIpAddress(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

bool validPort(const std::string& port) {
    // At most five digits get to stol, so it can neither throw nor overflow; the range then drops
    // 0 and 65536 to 99999.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long number = std::stol(port);
    return number >= 1 && number <= 65535;
}

// HOST, HOST:PORT, [V6] or [V6]:PORT.
bool splitAuthority(const std::string& authority, std::string& host, std::string& port) {
    // `port` is left as it was when the text has none; parseUrl then puts in the scheme's own.
    std::string afterHost;
    const bool bracketed = !authority.empty() && authority.front() == '[';
    if (bracketed) {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        afterHost = authority.substr(close + 1);
    } else {
        const size_t colon = authority.find(':');
        // An IPv6 address needs its brackets: "::1" splits at its first colon, and validPort
        // refuses the ":1" that remains as a port.
        host = authority.substr(0, colon);
        if (colon != std::string::npos) afterHost = authority.substr(colon);
    }
    if (!afterHost.empty()) {
        // Only a port may follow the "]", so "[::1]x" is refused.
        if (afterHost.front() != ':') return false;
        port = afterHost.substr(1);
        if (!validPort(port)) return false;
    }
    if (host.empty()) return false;
    // Brackets must hold a real address. Without them an '@' is refused, so that a URL with a user
    // name in it does not pass as a host.
    return bracketed ? isIpAddress(host) : host.find_first_of("[]:@") == std::string::npos;
}

bool parseUrl(const std::string& text, Url& url, std::string& error) {
    // Set ahead for every early return below, and cleared at the end on success.
    error = "the URL '" + text + "' is not http://HOST[:PORT]/PATH or https://...";
    // A blank or a line break would split the request line that the target is written into.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return false;
    const std::string scheme = lowerCase(text.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return false;
    url.tls = scheme == "https";
    const std::string rest = text.substr(schemeEnd + 3);
    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string port;
    if (!splitAuthority(rest.substr(0, authorityEnd), url.host, port)) return false;
    url.port = port.empty() ? (url.tls ? HTTPS_PORT : HTTP_PORT) : port;
    url.target = authorityEnd == std::string::npos ? "" : rest.substr(authorityEnd);
    url.target = url.target.substr(0, url.target.find('#'));
    if (url.target.empty() || url.target.front() != '/') url.target = "/" + url.target;
    const std::string named = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    url.where = named + ":" + url.port;
    url.hostHeader = port.empty() ? named : url.where;
    error.clear();
    return true;
}

// The stream's own timer closed it: the deadline passed.
bool timedOut(const beast::error_code& ec) {
    return ec == beast::error::timeout;
}

HttpOutcome timeUp(const Url& url, const HttpCall& call, const char* step, std::string& error) {
    // The limit printed is that of the whole call; `step` tells where the time ran out.
    error = url.where + ": no answer within " + std::to_string(call.timeLimit.count()) + " ms (" + step + ")";
    return HttpOutcome::timedOut;
}

HttpOutcome failure(const Url& url, const std::string& what, std::string& error) {
    error = url.where + ": " + what;
    return HttpOutcome::failed;
}

// Runs the operations started on `io` to their ends. Each stream's own
// timer ends them at the deadline.
void runStarted(net::io_context& io) {
    // An io_context that has run out of work stays stopped; without the restart the next run()
    // would return at once and do nothing.
    io.restart();
    io.run();
}

HttpOutcome resolve(net::io_context& io, const Url& url, const HttpCall& call, Clock::time_point deadline,
                    tcp::resolver::results_type& results, std::string& error) {
    tcp::resolver resolver(io);
    // would_block stands for "the handler has not run yet", which tells a lookup cut off by the
    // deadline from one that ended with an error.
    beast::error_code ec = net::error::would_block;
    resolver.async_resolve(url.host, url.port, [&](const beast::error_code& e, tcp::resolver::results_type found) {
        ec = e;
        results = std::move(found);
    });
    io.restart();
    // The resolver has no timer as the streams do, so the running itself is bounded.
    io.run_until(deadline);
    if (ec == net::error::would_block) {
        resolver.cancel();
        // The handler writes to `ec` and `results` by reference, so it has to run before this
        // function returns.
        runStarted(io);
        return timeUp(url, call, "name lookup", error);
    }
    if (ec) return failure(url, "cannot resolve the name: " + ec.message(), error);
    return HttpOutcome::answered;
}

HttpOutcome connect(net::io_context& io, beast::tcp_stream& stream, const Url& url, const HttpCall& call,
                    Clock::time_point deadline, std::string& error) {
    tcp::resolver::results_type addresses;
    const HttpOutcome resolved = resolve(io, url, call, deadline, addresses, error);
    if (resolved != HttpOutcome::answered) return resolved;
    beast::error_code ec;
    // A point in time, not a span: if the lookup took 4 of 10 seconds, 6 are left for everything
    // after it. It covers all the addresses tried together.
    stream.expires_at(deadline);
    stream.async_connect(addresses, [&](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
    runStarted(io);
    if (timedOut(ec)) return timeUp(url, call, "connecting", error);
    if (ec) return failure(url, "cannot connect: " + ec.message(), error);
    return HttpOutcome::answered;
}

// A line break in a header would end it and begin another of the caller's data.
bool writableHeaders(const std::vector<HttpField>& headers, std::string& error) {
    for (const HttpField& field : headers) {
        // A blank or a colon in the name would shift the place where the receiver splits name from
        // value.
        const bool name = !field.name.empty() && field.name.find_first_of(" \t\r\n:") == std::string::npos;
        // The length 3 keeps the zero byte in the set; taken as a C string it would end after
        // "\r\n".
        if (!name || field.value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            error = "the header '" + field.name + "' cannot be sent: an empty name, or a line break in it";
            return false;
        }
    }
    return true;
}

http::request<http::string_body> requestOf(const HttpCall& call, const Url& url) {
    http::request<http::string_body> request;
    request.method_string(call.method);
    request.target(url.target);
    request.version(11);
    request.set(http::field::host, url.hostHeader);
    // insert keeps fields of one name side by side, where set would replace the earlier one.
    for (const HttpField& field : call.headers) request.insert(field.name, field.value);
    // The connection serves this one request, so the server is asked to close it afterwards.
    request.keep_alive(false);
    request.body() = call.body;
    // Has to follow the body, since it works out the Content-Length from it.
    request.prepare_payload();
    return request;
}

void takeReply(http::response<http::string_body>& reply, HttpResponse& response) {
    response.status = reply.result_int();
    // Names are stored in lower case because responseHeader compares them that way; a repeated
    // header keeps all its entries.
    for (const auto& field : reply)
        response.headers.push_back({lowerCase(std::string(field.name_string())), std::string(field.value())});
    response.body = std::move(reply.body());
}

// The request out and the reply in, over a connected stream. The reply is
// whole by its own framing: the peer's TLS close is not waited for, which a
// slow peer would turn into the time limit.
template <class Stream>
HttpOutcome exchange(net::io_context& io, Stream& stream, const Url& url, const HttpCall& call,
                     Clock::time_point deadline, HttpResponse& response, std::string& error) {
    // The operations refer to the request, the buffer and the parser; runStarted returns only when
    // they have ended, so these locals live long enough.
    auto request = requestOf(call, url);
    beast::error_code ec;
    // The timer belongs to the TCP stream, which lies beneath the TLS layer when there is one.
    beast::get_lowest_layer(stream).expires_at(deadline);
    http::async_write(stream, request, [&](const beast::error_code& e, size_t) { ec = e; });
    runStarted(io);
    if (timedOut(ec)) return timeUp(url, call, "sending the request", error);
    if (ec) return failure(url, "cannot send the request: " + ec.message(), error);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(call.bodyLimit);
    parser.skip(call.method == "HEAD");   // its Content-Length tells of a body that does not come
    beast::get_lowest_layer(stream).expires_at(deadline);
    http::async_read(stream, buffer, parser, [&](const beast::error_code& e, size_t) { ec = e; });
    runStarted(io);
    if (timedOut(ec)) return timeUp(url, call, "waiting for the reply", error);
    if (ec == http::error::body_limit)
        return failure(url, "the reply's body is longer than " + std::to_string(call.bodyLimit) + " bytes", error);
    if (ec) return failure(url, "no whole reply: " + ec.message(), error);
    // The response is filled only from a whole reply; after a failure it stays as empty as
    // httpSend made it.
    takeReply(parser.get(), response);
    return HttpOutcome::answered;
}

HttpOutcome sendPlain(const HttpCall& call, const Url& url, Clock::time_point deadline, HttpResponse& response,
                      std::string& error) {
    // Declared before the stream, which uses it until its own destruction.
    net::io_context io;
    beast::tcp_stream stream(io);
    const HttpOutcome connected = connect(io, stream, url, call, deadline, error);
    if (connected != HttpOutcome::answered) return connected;
    return exchange(io, stream, url, call, deadline, response, error);
}

bool trustedCertificates(ssl::context& context, const HttpCall& call, const Url& url, std::string& error) {
    beast::error_code ec;
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // A client context does not insist on a valid certificate by itself; without this the
    // handshake would go through with any.
    context.set_verify_mode(ssl::verify_peer);
    context.set_default_verify_paths(ec);
    if (ec) {
        // Called for the text it writes; its outcome is not needed here.
        failure(url, "cannot read the system's certificate store: " + ec.message(), error);
        return false;
    }
    // Adds to the system's store rather than replacing it. Without a file `ec` is still clear from
    // the step above, and the function returns true.
    if (!call.caFile.empty()) context.load_verify_file(call.caFile, ec);
    if (ec) failure(url, "cannot read the CA file '" + call.caFile + "': " + ec.message(), error);
    return !ec;
}

// The certificate must name the host: an address as an IP entry, a name as
// a DNS entry, which the server also learns from SNI.
bool checkHostOf(TlsStream& stream, const Url& url, std::string& error) {
    // This only stores what to compare; the handshake does the checking, so it has to come first.
    // An address is not sent as SNI, which carries DNS names only.
    SSL* tls = stream.native_handle();
    const bool named = isIpAddress(url.host)
        ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), url.host.c_str()) == 1
        : SSL_set_tlsext_host_name(tls, url.host.c_str()) == 1 && SSL_set1_host(tls, url.host.c_str()) == 1;
    if (!named) failure(url, "cannot check the certificate against the host", error);
    return named;
}

HttpOutcome handshake(net::io_context& io, TlsStream& stream, const Url& url, const HttpCall& call,
                      Clock::time_point deadline, std::string& error) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_at(deadline);
    stream.async_handshake(ssl::stream_base::client, [&](const beast::error_code& e) { ec = e; });
    runStarted(io);
    if (timedOut(ec)) return timeUp(url, call, "TLS handshake", error);
    // The error code of a refused certificate is a general one; the verify result holds the
    // reason, such as an expired certificate. When it is X509_V_OK, the handshake failed for
    // something else.
    const long verified = SSL_get_verify_result(stream.native_handle());
    if (ec && verified != X509_V_OK)
        return failure(url, std::string("certificate refused: ") + X509_verify_cert_error_string(verified), error);
    if (ec) return failure(url, "TLS handshake failed: " + ec.message(), error);
    return HttpOutcome::answered;
}

HttpOutcome sendTls(const HttpCall& call, const Url& url, Clock::time_point deadline, HttpResponse& response,
                    std::string& error) {
    ssl::context context(ssl::context::tls_client);
    // Trust and host name are set up before connecting, so an unreadable CA file fails without any
    // network traffic.
    if (!trustedCertificates(context, call, url, error)) return HttpOutcome::failed;
    net::io_context io;
    TlsStream stream(io, context);
    if (!checkHostOf(stream, url, error)) return HttpOutcome::failed;
    // Only the TCP layer is connected here; the handshake then runs over it through the same
    // stream.
    HttpOutcome step = connect(io, beast::get_lowest_layer(stream), url, call, deadline, error);
    if (step == HttpOutcome::answered) step = handshake(io, stream, url, call, deadline, error);
    if (step != HttpOutcome::answered) return step;
    return exchange(io, stream, url, call, deadline, response, error);
}

}  // namespace

HttpOutcome httpSend(const HttpCall& call, HttpResponse& response, std::string& error) {
    // Taken before anything else, so that every later step draws on the same time.
    const Clock::time_point deadline = Clock::now() + call.timeLimit;
    // Emptied first, so that a failed call leaves no earlier reply behind.
    response = HttpResponse{};
    error.clear();
    Url url;
    if (!parseUrl(call.url, url, error) || !writableHeaders(call.headers, error)) return HttpOutcome::failed;
    return url.tls ? sendTls(call, url, deadline, response, error) : sendPlain(call, url, deadline, response, error);
}

bool httpUrlUsable(const std::string& url, std::string& error) {
    // The parts are thrown away: only the form of the URL is judged, with no lookup and no
    // connection.
    Url parts;
    return parseUrl(url, parts, error);
}

std::string responseHeader(const HttpResponse& response, const std::string& name) {
    const std::string wanted = lowerCase(name);
    // The first of several headers with the name wins; one with an empty value looks the same as
    // none.
    for (const HttpField& field : response.headers)
        if (field.name == wanted) return field.value;
    return "";
}

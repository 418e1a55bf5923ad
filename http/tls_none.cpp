// A build without OpenSSL (Windows): the server speaks plain HTTP only, and
// a setup that names a certificate is refused before anything is bound.
#include "http/tls_stream.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

}  // namespace

struct TlsStream {};

bool loadTlsIdentity(const std::string&, const std::string&, std::string& error) {
    error = "this build of the program has no TLS";
    return false;
}

void dropTlsIdentity() {}

// Never called: no identity is ever loaded.
std::shared_ptr<TlsStream> tlsStreamOver(beast::tcp_stream&) { return nullptr; }
void tlsHandshake(TlsStream&, std::function<void(beast::error_code)>) {}
void tlsReadHead(TlsStream&, beast::flat_buffer&, HeadParser&, TlsDone) {}
void tlsReadBody(TlsStream&, beast::flat_buffer&, BodyParser&, TlsDone) {}
void tlsWrite(TlsStream&, http::response<http::empty_body>&, TlsDone) {}
void tlsWrite(TlsStream&, http::response<http::string_body>&, TlsDone) {}
void tlsWrite(TlsStream&, net::const_buffer, TlsDone) {}
bool tlsStreamCut(const beast::error_code&) { return false; }

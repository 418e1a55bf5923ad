// TLS through Boost.Asio's ssl stream over OpenSSL (Linux).
#include "http/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;

std::unique_ptr<ssl::context> identity;

// OpenSSL's reason for the last failure, as one line.
std::string lastReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

struct TlsStream {
    TlsStream(beast::tcp_stream& tcp, ssl::context& context) : stream(tcp, context) {}
    beast::ssl_stream<beast::tcp_stream&> stream;
};

bool loadTlsIdentity(const std::string& certPath, const std::string& keyPath, std::string& error) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(native, certPath.c_str()) != 1) {
        error = "cannot use the certificate '" + certPath + "': " + lastReason();
        return false;
    }
    const bool keyRead = SSL_CTX_use_PrivateKey_file(native, keyPath.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!keyRead && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
        error = "cannot use the key '" + keyPath + "': " + lastReason();
        return false;
    }
    if (!keyRead || SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        error = "the key '" + keyPath + "' is not the one of the certificate '" + certPath + "'";
        return false;
    }
    identity = std::move(context);
    return true;
}

void dropTlsIdentity() { identity.reset(); }

std::shared_ptr<TlsStream> tlsStreamOver(beast::tcp_stream& tcp) { return std::make_shared<TlsStream>(tcp, *identity); }

void tlsHandshake(TlsStream& tls, std::function<void(beast::error_code)> done) {
    tls.stream.async_handshake(ssl::stream_base::server, std::move(done));
}

void tlsReadHead(TlsStream& tls, beast::flat_buffer& buffer, HeadParser& parser, TlsDone done) {
    http::async_read_header(tls.stream, buffer, parser, std::move(done));
}

void tlsReadBody(TlsStream& tls, beast::flat_buffer& buffer, BodyParser& parser, TlsDone done) {
    http::async_read(tls.stream, buffer, parser, std::move(done));
}

void tlsWrite(TlsStream& tls, http::response<http::empty_body>& response, TlsDone done) {
    http::async_write(tls.stream, response, std::move(done));
}

void tlsWrite(TlsStream& tls, http::response<http::string_body>& response, TlsDone done) {
    http::async_write(tls.stream, response, std::move(done));
}

void tlsWrite(TlsStream& tls, net::const_buffer bytes, TlsDone done) {
    net::async_write(tls.stream, bytes, std::move(done));
}

bool tlsStreamCut(const beast::error_code& error) { return error == ssl::error::stream_truncated; }

// TLS for the HTTP server's connections: a session over a connection's TCP
// stream, through Boost.Asio's ssl stream over OpenSSL (tls_openssl.cpp), or,
// in a build without OpenSSL, none (tls_none.cpp). The server calls these in
// place of Beast's reads and writes on a connection that has a session; its
// time limits stay those of the TCP stream under it.
#pragma once
#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <string>

struct TlsStream;
using TlsDone = std::function<void(boost::beast::error_code, size_t)>;
using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using BodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Reads the certificate (with its chain) and the private key, PEM, for the
// sessions to come; TLS 1.2 and later only. False, with a one-line reason in
// `error`, when they cannot be used, or TLS is not built in.
bool loadTlsIdentity(const std::string& certPath, const std::string& keyPath, std::string& error);
void dropTlsIdentity();

// A session over `tcp`, which outlives it.
std::shared_ptr<TlsStream> tlsStreamOver(boost::beast::tcp_stream& tcp);
void tlsHandshake(TlsStream& tls, std::function<void(boost::beast::error_code)> done);
void tlsReadHead(TlsStream& tls, boost::beast::flat_buffer& buffer, HeadParser& parser, TlsDone done);
void tlsReadBody(TlsStream& tls, boost::beast::flat_buffer& buffer, BodyParser& parser, TlsDone done);
void tlsWrite(TlsStream& tls, boost::beast::http::response<boost::beast::http::empty_body>& response, TlsDone done);
void tlsWrite(TlsStream& tls, boost::beast::http::response<boost::beast::http::string_body>& response, TlsDone done);
void tlsWrite(TlsStream& tls, boost::asio::const_buffer bytes, TlsDone done);
// The client ended its session without a word (no close_notify): as a TCP
// stream's end.
bool tlsStreamCut(const boost::beast::error_code& error);

/*
 * Makes one HTTPS request on a non-blocking socket, with handshake, sending and reading sharing a
 * single end time. Each OpenSSL call goes through untilDone, which repeats it after waitFor
 * reports the socket ready. The context is set up first, then the expected name, then the
 * handshake, because the certificate is checked during SSL_connect.
 */
#include "harness/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative time as no limit; with 0 it only looks and returns.
int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits for what OpenSSL asked for (SSL_ERROR_WANT_READ or _WRITE); false at the time limit.
bool waitFor(int fd, int sslError, Clock::time_point end) {
    // The direction comes from OpenSSL, not from the operation: a TLS read may have to write
    // first, and the reverse.
    pollfd p{fd, short(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, msLeft(end)) > 0;
}

// Takes the oldest queued error and drops the rest. A time-out queues none, so the default text
// stands.
std::string lastReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no reason given";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return text;
}

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Session = std::unique_ptr<SSL, decltype(&SSL_free)>;

Context contextFor(const TlsClient& client) {
    Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context.get(), client.ca.c_str(), nullptr);
    if (client.maxVersion != 0) {
        // An old client as old clients were: the library's own floor lowered too.
        SSL_CTX_set_security_level(context.get(), 0);
        // 0 means the lowest version the library supports, so TLS1_1_VERSION as the maximum offers
        // TLS 1.1 and below.
        SSL_CTX_set_min_proto_version(context.get(), 0);
        SSL_CTX_set_max_proto_version(context.get(), client.maxVersion);
    }
    return context;
}

// The name the certificate must carry, and for a host name the one asked for (SNI).
void expectName(SSL* ssl, const std::string& name) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1) return;
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
}

// Runs `step` (SSL_connect, a read, a write) until it gets on or fails.
template <class Step>
int untilDone(SSL* ssl, int fd, Clock::time_point end, Step step) {
    for (;;) {
        const int result = step();
        if (result > 0) return result;
        const int error = SSL_get_error(ssl, result);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !waitFor(fd, error, end)) return result;
    }
}

}  // namespace

TlsExchange httpsExchange(int port, const TlsClient& client, const std::string& request, int timeoutMs) {
    TlsExchange out;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = connectToPort(port);
    if (fd < 0) {
        out.error = "connection refused";
        return out;
    }
    // Every wait of the exchange is a poll with the time left.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Context context = contextFor(client);
    Session session(SSL_new(context.get()), SSL_free);
    SSL* ssl = session.get();
    // The session does not own a descriptor set this way, hence the close on both ways out.
    SSL_set_fd(ssl, fd);
    SSL_set_connect_state(ssl);
    expectName(ssl, client.name);
    // SSL_get_error also looks at the error queue, so a stale entry could pass for a handshake
    // failure.
    ERR_clear_error();
    if (untilDone(ssl, fd, end, [&] { return SSL_connect(ssl); }) <= 0) {
        out.error = lastReason();
        close(fd);
        return out;
    }
    out.handshaken = true;
    size_t sent = 0;
    while (sent < request.size()) {
        // `sent` stays put while untilDone repeats the step, as OpenSSL wants a retried write to
        // have the same arguments.
        const int wrote = untilDone(ssl, fd, end, [&] {
            return SSL_write(ssl, request.data() + sent, int(request.size() - sent));
        });
        if (wrote <= 0) break;
        sent += size_t(wrote);
    }
    out.reply = replyFrom(
        [&](std::string& into) {
            char data[65536];
            const int got = untilDone(ssl, fd, end, [&] { return SSL_read(ssl, data, sizeof data); });
            // The peer's close, a failure and the time limit all end the reply here alike.
            if (got <= 0) return false;
            into.append(data, size_t(got));
            return true;
        },
        request.compare(0, 5, "HEAD ") == 0);
    close(fd);
    return out;
}

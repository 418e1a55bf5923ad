// An HTTPS client for the tests of TLS (OpenSSL): the server's certificate
// is checked against a CA the test trusts and the name it is asked for by,
// then the request is sent as it is and the reply read as httpExchange
// reads it. Linux only.
#pragma once
#include <string>

#include "harness/http_client.h"

struct TlsClient {
    std::string ca;    // the CA certificate (PEM) to trust
    std::string name;  // the name the certificate must carry: "127.0.0.1", "localhost"
    int maxVersion = 0;  // 0: any; TLS1_1_VERSION and so on, to try an old client
};

struct TlsExchange {
    bool handshaken = false;
    std::string error;   // why the handshake failed, "" when it did not
    HttpReply reply;
};

// Connects to 127.0.0.1:`port`, shakes hands, sends `request`; at most `timeoutMs` in all.
TlsExchange httpsExchange(int port, const TlsClient& client, const std::string& request, int timeoutMs = 15000);

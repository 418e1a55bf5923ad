// A certificate authority of the test's own and a server certificate it
// signed, made with the openssl program into a folder of the test: for the
// tests of TLS, which check the server's certificate against that CA.
// Linux only.
#pragma once
#include <string>

struct TestCertificates {
    std::string ca;     // the CA's certificate (PEM), for the client to trust
    std::string cert;   // the server's certificate (PEM), valid for the name given
    std::string key;    // the server's private key (PEM)
    std::string error;  // what the openssl program said when it failed; "" when made
};

// Makes them in `dir` for `hostOrIp` ("127.0.0.1", "::1" or a host name, as
// the certificate's subjectAltName): EC P-256 keys, valid for two days.
TestCertificates makeTestCertificates(const std::string& dir, const std::string& hostOrIp);

// A certificate authority of a test's own and a server certificate it
// signed, made with the openssl command: a TLS peer the system's store does
// not trust, unless given the CA. Linux only.
#pragma once
#include <string>

struct TestCertificates {
    std::string ca;     // the CA's certificate (PEM)
    std::string cert;   // the server's certificate, signed by the CA
    std::string key;    // the server's private key
};

// The files in `dir`, the server's certificate naming `hostOrIp` (an IP
// address as an IP entry, anything else as a DNS name). Empty paths when
// openssl failed.
TestCertificates makeTestCertificates(const std::string& dir, const std::string& hostOrIp);

#include "harness/test_certificates.h"

#include <arpa/inet.h>

#include <fstream>
#include <vector>

#include "harness/process.h"

namespace {

const char* const OPENSSL = "/usr/bin/openssl";
const char* const DAYS = "30";

bool openssl(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.arguments = arguments;
    std::string output;
    return runToEnd(OPENSSL, options, output, 30000) == 0;
}

bool isIpAddress(const std::string& text) {
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// A small elliptic-curve key: quick to make, as TLS peers take it.
std::vector<std::string> newKey(const std::string& keyPath) {
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyPath};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& dir, const std::string& hostOrIp) {
    const TestCertificates files{dir + "/test-ca.pem", dir + "/server.pem", dir + "/server.key"};
    const std::string caKey = dir + "/test-ca.key", request = dir + "/server.csr", extensions = dir + "/server.ext";
    std::ofstream(extensions) << "subjectAltName=" << (isIpAddress(hostOrIp) ? "IP:" : "DNS:") << hostOrIp << "\n"
                              << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    const bool made =
        openssl(joined({"req", "-x509", "-new", "-days", DAYS, "-subj", "/CN=zr48 test CA", "-out", files.ca,
                        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                       newKey(caKey))) &&
        openssl(joined({"req", "-new", "-subj", "/CN=" + hostOrIp, "-out", request}, newKey(files.key))) &&
        openssl({"x509", "-req", "-in", request, "-CA", files.ca, "-CAkey", caKey, "-CAcreateserial", "-days", DAYS,
                 "-extfile", extensions, "-out", files.cert});
    return made ? files : TestCertificates{};
}

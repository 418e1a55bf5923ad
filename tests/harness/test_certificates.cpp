/*
 * Runs the openssl program three times to make a throwaway CA, a server key with its signing
 * request, and the server certificate signed by that CA. Each run works in the test's folder and
 * leaves files that the next one reads, so the order is fixed and the first failure ends the chain
 * with its message in the result.
 */
#include "harness/test_certificates.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "harness/process.h"

namespace {

// The limit holds for each run, so the three together may take up to 60 seconds.
constexpr int OPENSSL_MS = 20000;
const char* const OPENSSL = "openssl";
const char* const DAYS = "2";
// The -nodes option leaves the private key unencrypted; otherwise openssl would ask for a
// passphrase that nobody is there to type.
const std::vector<std::string> EC_KEY = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// The openssl program as PATH finds it; "" when it is not there.
std::string opensslProgram() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string program = folder + "/" + OPENSSL;
        if (access(program.c_str(), X_OK) == 0) return program;
    }
    return "";
}

bool isIpAddress(const std::string& text) {
    return text.find_first_not_of("0123456789.") == std::string::npos || text.find(':') != std::string::npos;
}

// False, with what it printed in `error`, when the openssl program fails.
bool runOpenssl(std::vector<std::string> arguments, const std::string& dir, std::string& error) {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    options.workingDirectory = dir;
    std::string output;
    const std::string program = opensslProgram();
    if (program.empty()) {
        error = "no openssl program on PATH";
        return false;
    }
    if (runToEnd(program, options, output, OPENSSL_MS) == 0) return true;
    // The first argument names the subcommand, as in "openssl req: ...", so the list must not be
    // empty. A run that timed out ends here too.
    error = "openssl " + options.arguments[0] + ": " + output;
    return false;
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

// The folder should be an absolute path: openssl is started inside it, and a relative one would be
// looked up a second time from there.
TestCertificates makeTestCertificates(const std::string& dir, const std::string& hostOrIp) {
    TestCertificates made{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", ""};
    const std::string extensions = dir + "/server.ext";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(extensions) << "basicConstraints=critical,CA:FALSE\n"
                                 "keyUsage=critical,digitalSignature\n"
                                 "extendedKeyUsage=serverAuth\n"
                                 "subjectAltName="
                              << (isIpAddress(hostOrIp) ? "IP:" : "DNS:") << hostOrIp << "\n";
    const bool ok =
        runOpenssl(joined({"req", "-x509"}, joined(EC_KEY, {"-keyout", "ca.key", "-out", made.ca, "-days", DAYS,
                                                            "-subj", "/CN=zr48 test CA", "-addext",
                                                            "basicConstraints=critical,CA:TRUE", "-addext",
                                                            "keyUsage=critical,keyCertSign,cRLSign"})),
                   dir, made.error) &&
        runOpenssl(joined({"req"}, joined(EC_KEY, {"-keyout", made.key, "-out", "server.csr", "-subj",
                                                   "/CN=" + hostOrIp})),
                   dir, made.error) &&
        runOpenssl({"x509", "-req", "-in", "server.csr", "-CA", made.ca, "-CAkey", "ca.key", "-CAcreateserial",
                    "-out", made.cert, "-days", DAYS, "-extfile", extensions},
                   dir, made.error);
    if (!ok && made.error.empty()) made.error = "openssl failed";
    return made;
}

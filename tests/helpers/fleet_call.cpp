// One request through fleetCall, as the station makes it: for the tests of
// the transport under Wine (WinHTTP) and on Linux.
//   zr48-fleet-call METHOD URL [CA-FILE [BODY [TOKEN]]]   (CA-FILE "-": none)
// prints "answered STATUS", "timed out" or "failed", then a line with the
// reply's body or the error. Exit 0 when answered.
#include <cstdio>
#include <string>

#include "http/fleet_call.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zr48-fleet-call METHOD URL [CA-FILE [BODY [TOKEN]]]\n");
        return 2;
    }
    HttpCall call;
    call.method = argv[1];
    call.url = argv[2];
    if (argc > 3 && std::string(argv[3]) != "-") call.caFile = argv[3];
    if (argc > 4) {
        call.body = argv[4];
        call.headers.push_back({"Content-Type", "application/x-ndjson"});
    }
    if (argc > 5) call.headers.push_back({"Authorization", std::string("Bearer ") + argv[5]});
    call.timeLimit = std::chrono::milliseconds(5000);
    HttpResponse response;
    std::string error;
    const HttpOutcome outcome = fleetCall(call, response, error);
    if (outcome == HttpOutcome::answered) std::printf("answered %d\n%s\n", response.status, response.body.c_str());
    else std::printf("%s\n%s\n", outcome == HttpOutcome::timedOut ? "timed out" : "failed", error.c_str());
    return outcome == HttpOutcome::answered ? 0 : 1;
}

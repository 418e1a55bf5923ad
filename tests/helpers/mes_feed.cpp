// zr48-mes-feed: the MES feed of zr48-fleet in a process of its own, for the
// tests of several servers on one database and of a feed that restarts.
//
//   zr48-mes-feed CONNINFO URL TOKEN-FILE|- FIRST-BACK-OFF-MS LONGEST-BACK-OFF-MS
//
// Prints "feeding" once started; SIGTERM or SIGINT ends it as the server's
// end does (a delivery under way finishes), exit 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fleet/mes_delivery.h"
#include "http/http_access.h"

int main(int argc, char* argv[]) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: zr48-mes-feed CONNINFO URL TOKEN-FILE|- FIRST-BACK-OFF-MS LONGEST-BACK-OFF-MS\n");
        return 2;
    }
    MesDeliverySetup setup;
    setup.database = argv[1];
    setup.url = argv[2];
    std::string error;
    if (std::string(argv[3]) != "-" && !readTokenFile(argv[3], "--mes-token", setup.token, error)) {
        std::fprintf(stderr, "zr48-mes-feed: %s\n", error.c_str());
        return 2;
    }
    setup.firstBackOff = std::chrono::milliseconds(std::atol(argv[4]));
    setup.longestBackOff = std::chrono::milliseconds(std::atol(argv[5]));
    // Taken by sigwait alone, in this thread; the feed's thread inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    if (!startMesDelivery(setup, error)) {
        std::fprintf(stderr, "zr48-mes-feed: %s\n", error.c_str());
        return 2;
    }
    std::printf("feeding\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&ending, &signal);
    stopMesDelivery();
    return 0;
}

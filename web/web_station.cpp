#include "web/web_station.h"

#include <cstdio>
#include <string>

#include "app/options.h"
#include "http/http_access.h"
#include "http/http_server.h"
#include "platform/platform.h"
#include "records/exit_codes.h"
#include "station/station.h"
#include "station/station_watch.h"
#include "web/station_feed.h"
#include "web/web_routes.h"

namespace {

int webError(const std::string& error) {
    std::fprintf(stderr, "zr48-update: %s\n%s", error.c_str(), USAGE_HINT);
    return EXIT_USAGE;
}

// The page's server: the routes answer on its own thread, which the
// station's feed wakes; beyond the loopback address only with a token.
HttpServerSetup pageServer(bool tokenGiven) {
    HttpServerSetup setup;
    setup.option = "--web";
    setup.answer = answerRequest;
    setup.addressRule = [tokenGiven](bool loopback) -> std::string {
        if (loopback || tokenGiven) return "";
        return "option '--web' beyond the loopback address needs '--web-token FILE'";
    };
    setup.snapshot = snapshotMessage;
    setup.changesAfter = changesAfter;
    setup.changesAbove = changesAbove;
    return setup;
}

}  // namespace

int runWebStation(const Options& options) {
    if (options.webAddress.empty()) return runStation(options);
    std::string token, error;
    if (!options.webTokenPath.empty() && !readTokenFile(options.webTokenPath, "--web-token", token, error))
        return webError(error);
    if (!openHttpServer(options.webAddress, pageServer(!token.empty()), error)) return webError(error);
    const HttpListening listening = httpServerListening();
    setWebSettings({token, options.recordsPath, options.reportDir,
                    pageHostNames(listening.host, listening.address, listening.loopback), listening.wildcard});
    beginStationFeed(platformHostName());
    watchStation(stationFeedWatcher());
    setFeedListener(httpFeedChanged);
    startHttpServer();
    std::fprintf(stderr, "zr48-update: the station's page is at http://%s/\n", httpServerAddress().c_str());
    const int exitCode = runStation(options);
    watchStation({});
    setFeedListener(nullptr);
    stopHttpServer();
    return exitCode;
}

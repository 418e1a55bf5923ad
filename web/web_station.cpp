#include "web/web_station.h"

#include <cstdio>
#include <string>

#include "app/options.h"
#include "platform/platform.h"
#include "records/exit_codes.h"
#include "station/station.h"
#include "station/station_watch.h"
#include "web/http_server.h"
#include "web/station_feed.h"
#include "web/web_access.h"
#include "web/web_routes.h"

namespace {

int webError(const std::string& error) {
    std::fprintf(stderr, "zr48-update: %s\n%s", error.c_str(), USAGE_HINT);
    return EXIT_USAGE;
}

}  // namespace

int runWebStation(const Options& options) {
    if (options.webAddress.empty()) return runStation(options);
    std::string token, error;
    if (!options.webTokenPath.empty() && !readWebToken(options.webTokenPath, token, error)) return webError(error);
    if (!openWebServer(options.webAddress, !token.empty(), error)) return webError(error);
    const WebListening listening = webServerListening();
    setWebSettings({token, options.recordsPath, options.reportDir,
                    pageHostNames(listening.host, listening.address, listening.loopback), listening.wildcard});
    beginStationFeed(platformHostName());
    watchStation(stationFeedWatcher());
    startWebServer();
    std::fprintf(stderr, "zr48-update: the station's page is at http://%s/\n", webServerAddress().c_str());
    const int exitCode = runStation(options);
    watchStation({});
    stopWebServer();
    return exitCode;
}

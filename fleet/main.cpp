// zr48-fleet: the factory's record of every station's ledger, in PostgreSQL.
#include <cstdio>

#include "fleet/database.h"
#include "fleet/fleet_events.h"
#include "fleet/fleet_options.h"
#include "fleet/fleet_routes.h"
#include "fleet/ingest.h"
#include "fleet/schema.h"
#include "fleet/station_tokens.h"
#include "http/http_access.h"
#include "http/http_server.h"
#include "platform/platform.h"
#include "records/exit_codes.h"
#include "records/program_identity.h"

namespace {

constexpr int EXIT_DATABASE = 1;
// Answers at once: a wait on the database holds one of them, never the event streams.
constexpr size_t ANSWERING_THREADS = 8;
// The longest the main thread sleeps before it looks for a stop request again.
constexpr uint32_t STOP_LOOK_MS = 100;

int usageError(const std::string& error) {
    std::fprintf(stderr, "zr48-fleet: %s\nTry 'zr48-fleet --help'.\n", error.c_str());
    return EXIT_USAGE;
}

// The connection string is not shown: it may hold a password.
int databaseError(const std::string& error) {
    // Database messages often end in a line break, which would leave a blank line after ours. A
    // message that is empty or all white space gives npos and is printed as nothing.
    const size_t end = error.find_last_not_of(" \t\r\n");
    std::fprintf(stderr, "zr48-fleet: the database: %s\n", error.substr(0, end == std::string::npos ? 0 : end + 1).c_str());
    return EXIT_DATABASE;
}

// Adds, removes or lists stations, listing when neither of the other two is asked for. The schema
// is brought up to date first, so a station can be added before the server has ever run.
int stationCommand(const FleetOptions& options) {
    std::string error;
    if (!migrateSchema(error)) return databaseError(error);
    StationChange change;
    if (!options.addStation.empty()) {
        std::string token;
        change = addStation(options.addStation, token, error);
        // The token goes alone to standard output and messages go to standard error, so a script
        // can capture it as it is.
        if (change == StationChange::Done) std::printf("%s\n", token.c_str());
        if (change == StationChange::Exists)
            error = "a station is named '" + options.addStation + "' already; --remove-station it first";
    } else if (!options.removeStation.empty()) {
        change = removeStation(options.removeStation, error);
        if (change == StationChange::Unknown) error = "no station is named '" + options.removeStation + "'";
    } else {
        std::vector<StationListing> stations;
        change = listStations(stations, error);
        for (const StationListing& s : stations)
            std::printf("%s\t%s\n", s.name.c_str(), s.lastSeen.empty() ? "never heard from" : s.lastSeen.c_str());
    }
    if (change == StationChange::Done) return EXIT_RUN_ENDED;
    // Here the database did answer, so the message goes out without the "the database:" that
    // databaseError puts before it; the exit code is the same.
    if (change == StationChange::Exists || change == StationChange::Unknown) {
        std::fprintf(stderr, "zr48-fleet: %s\n", error.c_str());
        return EXIT_DATABASE;
    }
    return databaseError(error);
}

HttpServerSetup serverSetup(const FleetOptions& options) {
    HttpServerSetup setup;
    setup.option = "--listen";
    setup.answer = answerFleetRequest;
    // Answers wait on the database, so they run on the worker threads and leave the server's own
    // loop free.
    setup.answerOnWorkers = true;
    setup.workerThreads = ANSWERING_THREADS;
    setup.methods = {"GET", "HEAD", "POST"};
    setup.bodyLimit = INGEST_BODY_LIMIT;
    setup.tlsCert = options.tlsCert;
    setup.tlsKey = options.tlsKey;
    // Holds its own copy of the options, as the server may call it after this function has
    // returned.
    setup.addressRule = [options](bool loopback) { return fleetAddressRule(options, loopback); };
    setup.snapshot = fleetFeedSnapshot;
    setup.changesAfter = fleetFeedAfter;
    setup.changesAbove = fleetFeedAbove;
    return setup;
}

// Call it only after openHttpServer: the host names come from the address the server has really
// opened.
PageAccess pageAccess(const std::string& viewerToken, bool tls) {
    const HttpListening listening = httpServerListening();
    PageAccess access;
    access.token = viewerToken;
    access.cookie = VIEWER_COOKIE;
    access.realm = FLEET_REALM;
    // Browsers do not send a Secure cookie back over plain HTTP, so setting it without TLS would
    // lose the viewer's token.
    access.secureCookie = tls;
    access.hostNames = pageHostNames(listening.host, listening.address, listening.loopback);
    // A wildcard address does not tell by which names browsers will reach the server, so no list
    // of hosts could be complete.
    access.anyHost = listening.wildcard;
    return access;
}

// Runs the server until a stop is asked for. The order of the steps counts: the port is opened
// early, but requests are answered only from startHttpServer on, when the schema, the outbox
// switch and the access rules are in place.
int serve(const FleetOptions& options) {
    std::string viewerToken, mesToken, error;
    if (!options.viewerTokenPath.empty() &&
        !readTokenFile(options.viewerTokenPath, "--viewer-token", viewerToken, error))
        return usageError(error);
    if (!options.mesTokenPath.empty() && !readTokenFile(options.mesTokenPath, "--mes-token", mesToken, error))
        return usageError(error);
    // The address and its rules first: a refused start says so whether or not the database is there.
    if (!openHttpServer(options.listen, serverSetup(options), error)) return usageError(error);
    if (!migrateSchema(error)) return databaseError(error);
    // Each ended line newly held is written to the MES outbox in the ingest's own transaction.
    setMesOutbox(!options.mesUrl.empty());
    setFleetAccess(pageAccess(viewerToken, !options.tlsCert.empty()));

    // Watched before the threads start, so that a stop asked for during the start is seen by the
    // loop below.
    platformWatchStopRequests();
    // The feed starts before the server and stops after it, because the server's event streams
    // read from it.
    startFleetEvents();
    startHttpServer();
    std::fprintf(stderr, "zr48-fleet: serving at %s://%s/\n", options.tlsCert.empty() ? "http" : "https",
                 httpServerAddress().c_str());
    while (platformStopRequests() == 0) platformSleepMilliseconds(STOP_LOOK_MS);
    stopHttpServer();
    stopFleetEvents();
    return EXIT_RUN_ENDED;
}

}  // namespace

int main(int argc, char* argv[]) {
    FleetOptions options;
    std::string error;
    if (!parseFleetOptions(argc, argv, options, error)) return usageError(error);
    if (options.help) {
        std::fputs(fleetHelpText().c_str(), stdout);
        return EXIT_RUN_ENDED;
    }
    if (options.version) {
        std::printf("zr48-fleet %s (%s)\n", programVersion(), buildCommit());
        return EXIT_RUN_ENDED;
    }
    // Set before either branch, as both go to the database, starting with migrateSchema. Help and
    // version have returned by now and need none.
    setDatabase(options.database.empty() ? DEFAULT_DATABASE : options.database);
    if (!options.listen.empty()) return serve(options);
    return stationCommand(options);
}

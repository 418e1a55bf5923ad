// The MES feed: every ended attempt that the ingest put in the outbox
// (mes_outbox, written in the ingest's own transaction) is POSTed to the
// factory's MES, the oldest due first, until the MES answers 2xx; then its
// row is deleted. A delivery holds its row locked (FOR UPDATE SKIP LOCKED)
// while it is under way, so that several servers on one database deliver
// each row once between them, and a restart resumes from the table. At
// least once: a 2xx whose row cannot then be deleted (the database gone)
// is delivered again, with the same Idempotency-Key.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include <pqxx/transaction_base>

struct MesDeliverySetup {
    std::string database;   // libpq connection string or URI, as --db
    std::string url;        // --mes-url: http:// or https://
    std::string token;      // from --mes-token: sent as "Authorization: Bearer"; "" sends none
    std::string caFile;     // https: PEM certificates trusted beside the system's store
    std::chrono::milliseconds timeLimit{10000};   // one POST, from the name lookup to the reply
    // A row's wait after a failed delivery: the first, doubled at each
    // failure of that row, up to the longest. The feed's own pause after a
    // failure follows the same steps, counted in failures in a row.
    std::chrono::milliseconds firstBackOff{1000};
    std::chrono::milliseconds longestBackOff{5 * 60 * 1000};
};

// Starts the feed's thread, which connects to the database itself (and
// again, with back-off, when the connection is lost). False, with the usage
// line in `error`, when the URL is not one the client can send to.
bool startMesDelivery(const MesDeliverySetup& setup, std::string& error);
// Ends the feed: a delivery under way finishes (within its time limit),
// nothing more is begun. Nothing when it was not started.
void stopMesDelivery();

// A row's wait after its `tries`-th failed delivery.
std::chrono::milliseconds mesBackOff(const MesDeliverySetup& setup, int64_t tries);

// The feed as the factory page shows it.
struct MesFeedState {
    bool enabled = false;    // this server delivers (--mes-url)
    int64_t waiting = 0;     // rows in the outbox, due or in back-off
    std::string lastError;   // of the most recent failed try among those waiting; "" when none failed
};
// Read in the caller's transaction. False, with the database's error in
// `error`, when the query failed (the transaction is then aborted).
bool readMesFeedState(pqxx::transaction_base& tx, MesFeedState& state, std::string& error);

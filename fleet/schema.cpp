#include "fleet/schema.h"

#include "fleet/database.h"

namespace {

// The advisory lock of the migrations: any number of ours; other programs
// on the database are unlikely to take this one.
constexpr long long MIGRATION_LOCK = 4832170001LL;

// Version 1: the stations, one row per attempt with its lines kept whole, the MES outbox.
constexpr const char* VERSION_1 = R"sql(
CREATE TABLE stations (
  name text PRIMARY KEY,
  token_sha256 bytea UNIQUE NOT NULL,
  added timestamptz NOT NULL DEFAULT now(),
  last_seen timestamptz
);
CREATE TABLE attempts (
  attempt text PRIMARY KEY,
  arrival bigserial UNIQUE,
  station text NOT NULL,
  serial text NOT NULL,
  package_sha256 text,
  started_at timestamptz,
  ended_at timestamptz,
  result text,
  slot text,
  operator text,
  started jsonb,
  ended jsonb,
  last_change bigint NOT NULL UNIQUE
);
-- A unit's history; a time range, newest first (the records' keyset); did this unit pass with this package.
CREATE INDEX attempts_unit ON attempts (serial, started_at DESC);
CREATE INDEX attempts_newest ON attempts ((coalesce(ended_at, started_at)) DESC, attempt DESC);
CREATE INDEX attempts_passed ON attempts (serial, package_sha256) WHERE result = 'passed';
CREATE TABLE mes_outbox (
  id bigserial PRIMARY KEY,
  attempt text NOT NULL,
  body text NOT NULL,
  tries int NOT NULL DEFAULT 0,
  next_try timestamptz NOT NULL DEFAULT now(),
  last_error text
);
-- A time as the ledger writes it.
CREATE FUNCTION utc_text(t timestamptz) RETURNS text LANGUAGE sql IMMUTABLE AS
  $$ SELECT to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') $$;
)sql";

// Version 2: each row names the transaction that made its newest change, so
// that ingests commit side by side and the event stream still reads every
// change once, in the order of (transaction, arrival): a reader takes only
// the changes of transactions older than every one still running. The rows
// of version 1 were all committed, so transaction 0 stands for them.
constexpr const char* VERSION_2 = R"sql(
ALTER TABLE attempts ADD COLUMN change_xact xid8 NOT NULL DEFAULT '0';
ALTER TABLE attempts ALTER COLUMN change_xact SET DEFAULT pg_current_xact_id();
CREATE INDEX attempts_change ON attempts (change_xact, last_change);
)sql";

const char* const STEPS[] = {VERSION_1, VERSION_2};
constexpr int STEP_COUNT = int(sizeof STEPS / sizeof STEPS[0]);

}  // namespace

int schemaVersion() { return STEP_COUNT; }

bool migrateSchema(std::string& error) {
    bool newer = false;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            tx.exec("SELECT pg_advisory_xact_lock(" + std::to_string(MIGRATION_LOCK) + ")");
            tx.exec("CREATE TABLE IF NOT EXISTS fleet_schema (version int NOT NULL)");
            const int held = tx.exec1("SELECT coalesce(max(version), 0) FROM fleet_schema")[0].as<int>();
            if (held > STEP_COUNT) {
                newer = true;
                error = "the database's schema is version " + std::to_string(held) + ", newer than this program's " +
                        std::to_string(STEP_COUNT);
                return false;
            }
            for (int version = held + 1; version <= STEP_COUNT; ++version) {
                tx.exec(STEPS[version - 1]);
                tx.exec("INSERT INTO fleet_schema (version) VALUES (" + std::to_string(version) + ")");
            }
            return true;
        },
        error);
    return outcome == DatabaseOutcome::Done && !newer;
}

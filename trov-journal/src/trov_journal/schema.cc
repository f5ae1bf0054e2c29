/*
 * Holds two database creation scripts as SQL text, one for SQLite and one for PostgreSQL, each
 * making the same tables: metadata, flows, steps, the response cache and an outbox. Their column
 * types differ only where the engines do: SQLite's INTEGER and BLOB become BIGINT and BYTEA, and
 * AUTOINCREMENT becomes BIGSERIAL. Only the PostgreSQL script can run again over a schema that
 * already exists.
 */
#include "trov_journal/detail/schema.h"

namespace trov_journal {

const std::string_view kSqliteSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

-- One row per metadata key. The version row is written, never read.
CREATE TABLE trov_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;

INSERT INTO trov_meta (key, value) VALUES ('schema_version', '1');

-- One row per durable flow.
CREATE TABLE flows (
  flow_id       TEXT PRIMARY KEY,
  entrypoint    TEXT NOT NULL,
  args_hash     TEXT NOT NULL,
  code_hash     TEXT,              -- fences deployments during replay
  status        TEXT NOT NULL CHECK (status IN ('running','completed','failed','dead')),
  lease_holder  TEXT,              -- NULL when unleased
  lease_expires INTEGER,           -- ms since the epoch, NULL when unleased
  created_at    INTEGER NOT NULL,
  updated_at    INTEGER NOT NULL
);

-- The recovery scan: incomplete flows whose lease has expired.
CREATE INDEX flows_incomplete ON flows (status, lease_expires);

-- One row per journaled step; replay matches on (seq, step_key).
CREATE TABLE steps (
  flow_id     TEXT NOT NULL REFERENCES flows (flow_id),
  seq         INTEGER NOT NULL,
  step_key    TEXT NOT NULL,
  kind        TEXT NOT NULL CHECK (kind IN ('effect','time','random','subprocess','marker')),
  attempt     INTEGER NOT NULL DEFAULT 1,
  outcome     TEXT NOT NULL CHECK (outcome IN ('ok','error','running')),
  payload     BLOB,                -- schema-tagged MessagePack
  error_class TEXT,                -- set when outcome is 'error'
  started_at  INTEGER NOT NULL,
  ended_at    INTEGER,             -- NULL while running
  PRIMARY KEY (flow_id, seq)
);

CREATE INDEX steps_by_key ON steps (flow_id, step_key);

-- The persistent response cache.
CREATE TABLE cache (
  key        TEXT PRIMARY KEY,
  value      BLOB NOT NULL,        -- schema-tagged MessagePack
  expires_at INTEGER NOT NULL      -- ms since the epoch
) WITHOUT ROWID;

CREATE INDEX cache_expiry ON cache (expires_at);

-- Reserved for a reliable hand-off of events; no journal operation uses it yet.
CREATE TABLE outbox (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  flow_id     TEXT REFERENCES flows (flow_id),
  destination TEXT NOT NULL,
  payload     BLOB NOT NULL,
  status      TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','sent','failed'))
);
)sql";

// Every statement is idempotent: IF NOT EXISTS skips tables and indexes already there, and ON
// CONFLICT DO NOTHING keeps an existing schema_version row instead of failing on its primary key.
// Times are BIGINT because PostgreSQL's INTEGER is 32 bits and cannot hold milliseconds since the
// epoch.
const std::string_view kPostgresSchema = R"sql(
CREATE TABLE IF NOT EXISTS trov_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

INSERT INTO trov_meta (key, value) VALUES ('schema_version', '1') ON CONFLICT (key) DO NOTHING;

CREATE TABLE IF NOT EXISTS flows (
  flow_id       TEXT PRIMARY KEY,
  entrypoint    TEXT NOT NULL,
  args_hash     TEXT NOT NULL,
  code_hash     TEXT,
  status        TEXT NOT NULL CHECK (status IN ('running','completed','failed','dead')),
  lease_holder  TEXT,
  lease_expires BIGINT,
  created_at    BIGINT NOT NULL,
  updated_at    BIGINT NOT NULL
);

CREATE INDEX IF NOT EXISTS flows_incomplete ON flows (status, lease_expires);

CREATE TABLE IF NOT EXISTS steps (
  flow_id     TEXT NOT NULL REFERENCES flows (flow_id),
  seq         BIGINT NOT NULL,
  step_key    TEXT NOT NULL,
  kind        TEXT NOT NULL CHECK (kind IN ('effect','time','random','subprocess','marker')),
  attempt     BIGINT NOT NULL DEFAULT 1,
  outcome     TEXT NOT NULL CHECK (outcome IN ('ok','error','running')),
  payload     BYTEA,
  error_class TEXT,
  started_at  BIGINT NOT NULL,
  ended_at    BIGINT,
  PRIMARY KEY (flow_id, seq)
);

CREATE INDEX IF NOT EXISTS steps_by_key ON steps (flow_id, step_key);

CREATE TABLE IF NOT EXISTS cache (
  key        TEXT PRIMARY KEY,
  value      BYTEA NOT NULL,
  expires_at BIGINT NOT NULL
);

CREATE INDEX IF NOT EXISTS cache_expiry ON cache (expires_at);

CREATE TABLE IF NOT EXISTS outbox (
  id          BIGSERIAL PRIMARY KEY,
  flow_id     TEXT REFERENCES flows (flow_id),
  destination TEXT NOT NULL,
  payload     BYTEA NOT NULL,
  status      TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','sent','failed'))
);
)sql";

}  // namespace trov_journal

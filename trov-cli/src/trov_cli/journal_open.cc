#include "trov_cli/journal_open.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "trov_journal/clock.h"
#include "trov_journal/postgres_journal.h"
#include "trov_journal/sqlite_journal.h"
#include "trovrun_core/journal_backend/journal_backend.h"

namespace trov_cli {

namespace fs = std::filesystem;
using trov_core_api::unexpected;
using trov_journal::sqlite::Connection;

namespace {

std::string storage_error(const trov_journal::SqliteFailure& f) {
  return trov_journal::Error(f).display();
}

trov_core_api::Result<OpenedJournal, std::string> open_sqlite(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return unexpected("no journal file " + path + ".");
  if (fs::is_directory(st)) return unexpected("the journal " + path + " is a directory, not a file.");

  // Read-only: a reader never creates a file, writes the schema into a foreign
  // database or sweeps the cache, as opening it for a program would.
  auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
  if (!conn) return unexpected("cannot open the journal " + path + ": " + storage_error(conn.error()) + ".");
  if (auto r = conn->exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs)); !r) {
    return unexpected("cannot open the journal " + path + ": " + storage_error(r.error()) + ".");
  }
  // The first read: a file that is not a database, or one locked by another
  // process for longer than the busy timeout, fails here.
  auto has_flows = trov_journal::table_exists(*conn, "flows");
  if (!has_flows) {
    return unexpected("cannot read the journal " + path + ": " + storage_error(has_flows.error()) + ".");
  }
  if (!*has_flows) return unexpected(path + " is not a trov journal: it has no flows table.");
  auto journal = std::make_shared<trov_journal::SqliteJournal>(
      std::move(conn).value(), std::make_shared<trov_journal::SystemClock>());
  return OpenedJournal{std::move(journal), path};
}

// Every PostgreSQL location goes through here.
trov_core_api::Result<OpenedJournal, std::string> open_postgres(std::string_view conn) {
  const std::string shown = redact_connection_string(conn);
  auto journal = trov_journal::PostgresJournal::open(std::string(conn));
  if (!journal) return unexpected("cannot open the journal at " + shown + ": " + journal.error().display() + ".");
  return OpenedJournal{std::move(journal).value(), shown};
}

}  // namespace

bool is_postgres_location(std::string_view location) {
  return location.starts_with("postgres://") || location.starts_with("postgresql://");
}

std::string redact_connection_string(std::string_view conn) { return trovrun_core::journal_backend::redact(conn); }

trov_core_api::Result<OpenedJournal, std::string> open_journal_for_reading(std::string_view location) {
  if (is_postgres_location(location)) return open_postgres(location);
  if (location.starts_with("file:")) location.remove_prefix(5);
  if (location.empty()) return unexpected(std::string("the journal location is empty."));
  return open_sqlite(std::string(location));
}

}  // namespace trov_cli

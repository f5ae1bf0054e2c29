/*
 * Turns what follows --journal into a journal opened for reading. location_kind picks the backend.
 * An SQLite path must exist and not be a directory; it is then opened read-only, given a busy
 * timeout, and probed for a flows table before a SqliteJournal is built. A PostgreSQL location
 * goes to PostgresJournal::open_read_only, and its messages show the redacted connection string.
 * Each success bundles the journal, the location as shown, and a recent_flows callback that
 * captures the path or conninfo.
 */
#include "trov_cli/journal_open.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "trov_core_api/redact.h"
#include "trov_journal/clock.h"
#include "trov_journal/postgres_journal.h"
#include "trov_journal/sqlite_journal.h"

namespace trov_cli {

namespace fs = std::filesystem;
namespace redact = trov_core_api::redact;
using trov_core_api::unexpected;
using trov_journal::sqlite::Connection;

namespace {

// Failures are formatted through the journal's Error type, so these messages read like the
// journal's own.
std::string storage_error(const trov_journal::SqliteFailure& f) {
  return trov_journal::Error(f).display();
}

// A read-only connection to an existing journal file, its busy timeout set.
trov_core_api::Result<Connection, std::string> connect_sqlite(const std::string& path) {
  // Read-only: a reader never creates a file, writes the schema into a foreign
  // database or sweeps the cache, as opening it for a program would.
  auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
  if (!conn) return unexpected("cannot open the journal " + path + ": " + storage_error(conn.error()) + ".");
  if (auto r = conn->exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs)); !r) {
    return unexpected("cannot open the journal " + path + ": " + storage_error(r.error()) + ".");
  }
  return std::move(conn).value();
}

trov_core_api::Result<OpenedJournal, std::string> open_sqlite(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // An error from status, such as missing permission, is reported the same way as a missing file.
  if (ec || !fs::exists(st)) return unexpected("no journal file " + path + ".");
  if (fs::is_directory(st)) return unexpected("the journal " + path + " is a directory, not a file.");

  auto conn = connect_sqlite(path);
  if (!conn) return unexpected(std::move(conn).error());
  // The first read: a file that is not a database, or one locked by another
  // process for longer than the busy timeout, fails here.
  auto has_flows = trov_journal::table_exists(*conn, "flows");
  if (!has_flows) {
    return unexpected("cannot read the journal " + path + ": " + storage_error(has_flows.error()) + ".");
  }
  // A readable database without a flows table is refused here, before any journal object is made.
  if (!*has_flows) return unexpected(path + " is not a trov journal: it has no flows table.");
  auto journal = std::make_shared<trov_journal::SqliteJournal>(
      std::move(conn).value(), std::make_shared<trov_journal::SystemClock>());
  // The lambda captures the path by value, so the callback stays usable after this function
  // returns.
  return OpenedJournal{std::move(journal), path, [path](size_t limit) { return recent_sqlite_flows(path, limit); }};
}

trov_core_api::Result<OpenedJournal, std::string> open_postgres(const std::string& conninfo) {
  const std::string shown = redact::connection_string(conninfo);
  auto journal = trov_journal::PostgresJournal::open_read_only(conninfo);
  if (!journal) {
    const auto* pg = journal.error().get_if<trov_journal::PostgresFailure>();
    // Only the journal's missing-tables state gets its own message. Every other failure uses the
    // generic message below.
    if (pg != nullptr && pg->sqlstate == trov_journal::PostgresJournal::kNoJournalState) {
      return unexpected(shown + " holds no trov journal: it has no flows or steps table (it was only read; "
                        "nothing was created in it). Pass the database that the program's policy names in "
                        "`journal`.");
    }
    return unexpected("cannot open the journal at " + shown + ": " + journal.error().display() + ".");
  }
  return OpenedJournal{std::move(journal).value(), shown,
                       [conninfo](size_t limit) { return recent_postgres_flows(conninfo, limit); }};
}

}  // namespace

LocationKind location_kind(std::string_view location) {
  if (redact::is_postgres_url(location)) return LocationKind::Postgres;
  // Examples: "host=db dbname=jobs" has an '=' and is not a file, so it is Postgres. An existing
  // file named "a=b.db" is Sqlite. "file:x=y" is Sqlite because of its prefix.
  if (location.starts_with("file:") || location.find('=') == std::string_view::npos) return LocationKind::Sqlite;
  std::error_code ec;
  return fs::exists(fs::path(location), ec) ? LocationKind::Sqlite : LocationKind::Postgres;
}

trov_core_api::Result<OpenedJournal, std::string> open_journal_for_reading(std::string_view location) {
  if (location_kind(location) == LocationKind::Postgres) return open_postgres(std::string(location));
  // The prefix is removed only after the kind check. "file:" alone therefore leaves an empty path,
  // which is reported as such.
  if (location.starts_with("file:")) location.remove_prefix(5);
  if (location.empty()) return unexpected(std::string("the journal location is empty."));
  return open_sqlite(std::string(location));
}

}  // namespace trov_cli

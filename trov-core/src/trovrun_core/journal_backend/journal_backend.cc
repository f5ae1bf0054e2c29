/*
 * Turns a policy's `journal` location into a backend value, compares two of them, and opens the
 * chosen one. select picks SQLite only for a literal "file:" prefix and resolves a relative path
 * against the working directory at the time of the call. operator== compares within one kind only.
 * open creates an SQLite file's parent directories before opening it. Every failure becomes a
 * TROV-E040 error with advice for its backend, and a PostgreSQL location appears in a message only
 * after redaction.
 */
#include "trovrun_core/journal_backend/detail/journal_backend.h"

#include <system_error>

#include "trov_core_api/redact.h"
#include "trov_journal/open_journal.h"
#include "trov_journal/postgres_journal.h"
#include "trov_journal/sqlite_journal.h"

namespace trovrun_core::journal_backend {

using trov_core_api::ErrorCode;
using trov_core_api::TrovError;
using trov_core_api::unexpected;

namespace {

// The match is case-sensitive, so "FILE:/x" or "File:/x" is taken as a PostgreSQL connection
// string.
constexpr std::string_view kFilePrefix = "file:";

// The path's components without the empty ones that repeated and trailing
// separators leave behind.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// For example "could not open the policy-selected journal at /w/j.db: journal storage error:
// <text>. Check the path ...".
TrovError open_failure(const std::string& where, const std::string& error, std::string_view advice) {
  return TrovError{ErrorCode::E040, "could not open the policy-selected journal at " + where + ": " +
                                        error + ". " + std::string(advice)};
}

constexpr std::string_view kSqliteAdvice =
    "Check the path and directory permissions, or drop the `journal` key to use the default "
    ".trov/journal.db.";
constexpr std::string_view kPostgresAdvice =
    "Check the connection string, that the server is reachable, and that the connecting role "
    "can create tables, or drop the `journal` key to use the default .trov/journal.db.";

}  // namespace

JournalBackend JournalBackend::select(std::string_view location) {
  if (location.size() >= kFilePrefix.size() && location.substr(0, kFilePrefix.size()) == kFilePrefix) {
    std::filesystem::path path(location.substr(kFilePrefix.size()));
    // "file:" alone gives an empty path, which counts as relative and so becomes the working
    // directory.
    if (path.is_relative()) {
      std::error_code ec;
      std::filesystem::path cwd = std::filesystem::current_path(ec);
      // If the working directory cannot be read, the path stays relative and is resolved later,
      // against whatever directory is current when the journal is opened.
      if (!ec) path = cwd / path;
    }
    return JournalBackend(Sqlite{std::move(path)});
  }
  return JournalBackend(Postgres{std::string(location)});
}

bool JournalBackend::operator==(const JournalBackend& other) const {
  // The variant has two alternatives, so a non-Sqlite left side is Postgres and the std::get below
  // cannot throw. Comparing conninfo byte for byte means "host=a dbname=b" and "dbname=b host=a"
  // count as different journals.
  if (const auto* a = get_if<Sqlite>()) {
    const auto* b = other.get_if<Sqlite>();
    return b != nullptr && components(a->path) == components(b->path);
  }
  const auto* b = other.get_if<Postgres>();
  return b != nullptr && std::get<Postgres>(v_).conninfo == b->conninfo;
}

trov_core_api::Result<trov_journal::SharedJournal, TrovError> open(const JournalBackend& backend) {
  if (const auto* sqlite = backend.get_if<Sqlite>()) {
    const std::string path = sqlite->path.string();
    // Parent directories are created first so that a location in a directory that does not exist
    // yet can be opened. This failure carries the raw message text rather than an Error's
    // display().
    if (auto dirs = trov_journal::create_parent_dirs(path); !dirs) {
      return unexpected(open_failure(path, dirs.error().message, kSqliteAdvice));
    }
    auto journal = trov_journal::SqliteJournal::open(path);
    if (!journal) return unexpected(open_failure(path, journal.error().display(), kSqliteAdvice));
    return trov_journal::SharedJournal(std::move(journal).value());
  }
  // Reached only when the backend is not Sqlite, so it holds Postgres.
  const auto& postgres = std::get<Postgres>(backend.variant());
  auto journal = trov_journal::PostgresJournal::open(postgres.conninfo);
  if (!journal) {
    // The connection string goes through redaction so its password never reaches the message.
    return unexpected(open_failure(trov_core_api::redact::connection_string(postgres.conninfo), journal.error().display(), kPostgresAdvice));
  }
  return trov_journal::SharedJournal(std::move(journal).value());
}

}  // namespace trovrun_core::journal_backend

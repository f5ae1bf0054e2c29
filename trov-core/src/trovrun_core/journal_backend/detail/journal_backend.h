// Turning a policy's `journal` location into an open journal: which backend it
// names, when two locations name the same journal, and the messages of a failed
// opening.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "trov_core_api/error_code.h"
#include "trov_core_api/result.h"
#include "trov_journal/journal.h"

namespace trovrun_core::journal_backend {

// An SQLite journal file; absolute unless the working directory could not be read
// when it was selected.
struct Sqlite {
  std::filesystem::path path;
};

// A PostgreSQL journal; the connection string exactly as the policy gave it. Never
// shown to anybody but through trov_core_api::redact::connection_string.
struct Postgres {
  std::string conninfo;
};

class JournalBackend {
 public:
  using Variant = std::variant<Sqlite, Postgres>;

  // Never fails. "file:" (exactly these lower-case letters) and a path: a relative
  // path is joined to the working directory as it is at this moment. Any other
  // text is a PostgreSQL connection string, whose client rejects what it cannot
  // read when the journal is opened.
  static JournalBackend select(std::string_view location);

  explicit JournalBackend(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // The same journal: PostgreSQL connection strings byte for byte, SQLite paths
  // component by component (repeated or trailing separators make no difference).
  // Backends of different kinds are never equal.
  bool operator==(const JournalBackend& other) const;

 private:
  Variant v_;
};

// Opens the chosen journal. Failures carry TROV-E040 and name the location (the
// connection string with its password hidden), the journal's error and the way out.
trov_core_api::Result<trov_journal::SharedJournal, trov_core_api::TrovError> open(
    const JournalBackend& backend);

}  // namespace trovrun_core::journal_backend

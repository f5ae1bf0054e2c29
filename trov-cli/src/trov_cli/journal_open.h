// Opening a journal for reading, from what a user types after --journal: a path
// to an SQLite file (optionally written "file:PATH") or a PostgreSQL URL.
#pragma once

#include <string>
#include <string_view>

#include "trov_core_api/result.h"
#include "trov_journal/journal.h"

namespace trov_cli {

// The journal a program run in the current directory writes by default.
inline constexpr std::string_view kDefaultJournal = ".trov/journal.db";

// How long a read waits for another process's lock before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

struct OpenedJournal {
  trov_journal::SharedJournal journal;
  std::string shown_as;  // the location as messages show it (passwords hidden)
};

// True for "postgres://..." and "postgresql://..." locations.
bool is_postgres_location(std::string_view location);

// A connection string fit to be shown: the user and password between "://" and
// the last "@" become "***"; a text without "://" is shown as
// "postgres://<malformed>".
std::string redact_connection_string(std::string_view conn);

// Opens the journal at `location` without changing it: an SQLite file is opened
// read-only, must exist and must hold the journal's tables. The error is a
// sentence naming the location (redacted for PostgreSQL).
trov_core_api::Result<OpenedJournal, std::string> open_journal_for_reading(std::string_view location);

}  // namespace trov_cli

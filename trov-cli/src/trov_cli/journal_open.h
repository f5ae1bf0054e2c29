// Opening a journal for reading, from what a user types after --journal: a path
// to an SQLite file (optionally written "file:PATH"), a postgres:// or
// postgresql:// URL, or PostgreSQL key=value pairs ("host=db dbname=jobs").
//
// Reading never changes the journal: an SQLite file is opened read-only and must
// exist; a PostgreSQL database is read in read-only sessions, with no schema
// set-up and no cache sweep. Every message shows a connection string as
// trov_core_api::redact::connection_string does, passwords hidden.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "trov_core_api/result.h"
#include "trov_journal/journal.h"

namespace trov_cli {

// The journal a program run in the current directory writes by default.
inline constexpr std::string_view kDefaultJournal = ".trov/journal.db";

// How long a read waits for another process's lock before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

using FlowList = trov_journal::JournalResult<std::vector<trov_journal::FlowDescriptor>>;

struct OpenedJournal {
  trov_journal::SharedJournal journal;
  std::string shown_as;  // the location as messages show it (passwords hidden)
  // The `limit` most recently created flows of every entry point, oldest first.
  std::function<FlowList(size_t limit)> recent_flows;
};

enum class LocationKind { Sqlite, Postgres };

// Which journal a location names: postgres:// and postgresql:// URLs, and text
// with an '=' that is not an existing file, are PostgreSQL; the rest are paths.
LocationKind location_kind(std::string_view location);

// Opens the journal at `location` without changing it. The error is one
// sentence naming the location, and for a database without the journal's tables
// says so.
trov_core_api::Result<OpenedJournal, std::string> open_journal_for_reading(std::string_view location);

// The newest flows of an SQLite journal file, or of a PostgreSQL database (in a
// read-only session of its own), oldest first.
FlowList recent_sqlite_flows(const std::string& path, size_t limit);
FlowList recent_postgres_flows(const std::string& conninfo, size_t limit);

}  // namespace trov_cli

// Keeping passwords out of what people read. This is the one place that decides
// how a secret is hidden: every message that shows a connection string, every log
// record, feed line and command-line message goes through it.
//
// A connection string is read with libpq's own parser (PQconninfoParse: pure
// parsing, no connection, no environment) and printed back from what it parsed,
// so every form libpq accepts is covered: postgres:// and postgresql:// URLs with
// the password before the host or in the query, key=value pairs with quoted
// values. A string libpq cannot read is never shown, not even in part.
#pragma once

#include <string>
#include <string_view>

namespace trov_core_api::redact {

// What stands for a hidden secret.
inline constexpr std::string_view kMask = "***";
// What stands for a connection string that libpq cannot read.
inline constexpr std::string_view kUnparseable = "<unparseable connection string>";

// True for "postgres://..." and "postgresql://..." (libpq's URL forms).
bool is_postgres_url(std::string_view s);

// A connection string fit to be shown. A URL comes back as a URL rebuilt from
// the parsed options ("postgres://alice:***@db.example:5432/jobs"), key=value
// pairs as key=value pairs ("host=db.example password=*** dbname=jobs"); every
// option that libpq marks as secret (password, sslpassword) reads "***". A string
// libpq cannot read comes back as kUnparseable.
std::string connection_string(std::string_view conninfo);

// libpq's message about a connection string it could not read, fit to be shown:
// its quoted fragments of the string are hidden ("***"), since a fragment may be
// part of a password; option names (known ones, and the unknown name libpq
// complains about) and single characters stay.
std::string parse_error(std::string_view libpq_message);

// Free text with whatever looks like a secret hidden: the password of any
// "scheme://user:password@host" (everything between the first ':' of the user
// part and the last '@' before the host), and the value of any "password=..."
// (sslpassword too, any case, spaces around '=' allowed, quoted or not), as in a
// URL query or key=value pairs. Text without "://" or "password" is returned as
// it is.
std::string text(std::string_view s);

// `message` with every occurrence of `secret` (when non-empty) as "***": for
// messages of a client that may repeat the password it was given.
std::string mask(std::string message, std::string_view secret);

}  // namespace trov_core_api::redact

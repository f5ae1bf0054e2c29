// The journal schema, the contract of the stored data: other processes of the
// system and users' own database tools read these tables.
#pragma once

#include <string_view>

namespace trov_journal {

// Run once, inside the opening transaction, when the file has no `flows` table.
extern const std::string_view kSqliteSchema;

// The same tables for PostgreSQL; every statement is idempotent, so the script is
// run at every opening (under an advisory lock).
extern const std::string_view kPostgresSchema;

}  // namespace trov_journal

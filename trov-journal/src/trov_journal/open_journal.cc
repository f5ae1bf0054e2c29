#include "trov_journal/open_journal.h"

#include <filesystem>
#include <system_error>

#include "trov_journal/sqlite_journal.h"

namespace trov_journal {

using trov_core_api::ErrorCode;
using trov_core_api::Ok;
using trov_core_api::TrovError;
using trov_core_api::unexpected;

trov_core_api::Status<DirError> create_parent_dirs(const std::string& path) {
  std::filesystem::path named(path);
  // With trailing separators the last component is still the journal's own name
  // (the parent of "x/journal.db/" is "x"), not a directory to create.
  if (!named.has_filename()) named = named.parent_path();
  std::filesystem::path parent = named.parent_path();
  if (parent.empty()) return Ok{};
  // The system calls would read the name only up to the NUL and create a
  // directory the caller never named.
  if (parent.native().find('\0') != std::string::npos) {
    return unexpected(DirError{parent.string(), "path contains a NUL byte"});
  }
  std::error_code ec;
  // create_directories uses perms::all, which the kernel reduces by the umask.
  std::filesystem::create_directories(parent, ec);
  if (ec) return unexpected(DirError{parent.string(), ec.message()});
  return Ok{};
}

trov_core_api::Result<SharedJournal, TrovError> open_journal_at_construction(
    const std::string& journal_path, std::shared_ptr<const Clock> clock) {
  if (auto dirs = create_parent_dirs(journal_path); !dirs) {
    return unexpected(TrovError{ErrorCode::E040,
                                "journal dir " + dirs.error().dir + ": " + dirs.error().message});
  }
  auto journal = SqliteJournal::open(journal_path, std::move(clock));
  if (!journal) {
    return unexpected(
        TrovError{ErrorCode::E040, "journal open " + journal_path + ": " + journal.error().display()});
  }
  return SharedJournal(std::move(journal).value());
}

}  // namespace trov_journal

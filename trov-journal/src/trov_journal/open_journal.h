// Opening the SQLite journal named by a path, as the TrovCore constructor does
// with its `journal_path`.
#pragma once

#include <memory>
#include <string>

#include "trov_core_api/error_code.h"
#include "trov_core_api/result.h"
#include "trov_journal/clock.h"
#include "trov_journal/journal.h"

namespace trov_journal {

struct DirError {
  std::string dir;      // the directory that could not be created
  std::string message;  // the file-system error's text
};

// Creates the parent directory of `path` and every missing ancestor, with
// permission bits 0777 reduced by the process's umask. Nothing to do when the path
// has no parent component; existing directories are fine. A parent holding a NUL
// byte fails without creating anything.
trov_core_api::Status<DirError> create_parent_dirs(const std::string& path);

// The constructor's journal: creates the parent directories, then opens
// SqliteJournal at `journal_path` unchanged (relative to the current directory; a
// "file:" text is a URI). Errors carry code TROV-E040 and the message
// "journal dir {dir}: {error}" or "journal open {path}: {journal error}".
// `clock` defaults to the system clock.
trov_core_api::Result<SharedJournal, trov_core_api::TrovError> open_journal_at_construction(
    const std::string& journal_path, std::shared_ptr<const Clock> clock = nullptr);

}  // namespace trov_journal

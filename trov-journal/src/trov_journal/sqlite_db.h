// A thin RAII layer over the SQLite C API: one connection, its prepared
// statements, and typed column reads that refuse a value of the wrong storage
// class instead of letting SQLite convert it.
//
// Nothing here locks: the connection is opened without SQLite's own mutex, and
// its owner serialises every use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "trov_core_api/mutex.h"
#include "trov_core_api/result.h"
#include "trov_journal/error.h"
#include "trov_journal/types.h"

struct sqlite3;
struct sqlite3_file;
struct sqlite3_stmt;
struct sqlite3_vfs;

namespace trov_journal::sqlite {

template <class T>
using SqlResult = trov_core_api::Result<T, SqliteFailure>;
using SqlStatus = trov_core_api::Status<SqliteFailure>;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A failed bind is reported by the next step().
  void bind(int index, std::string_view text);
  void bind(int index, int64_t n);
  void bind(int index, std::span<const uint8_t> blob);
  void bind_null(int index);
  template <class T>
  void bind(int index, const std::optional<T>& v) {
    if (v) {
      bind(index, *v);
    } else {
      bind_null(index);
    }
  }

  // Runs to the next row: true when a row is available, false when done.
  SqlResult<bool> step();

  // Back to the start with every parameter cleared, so the statement holds no
  // read snapshot of the database between uses.
  void reset();

  // Column reads by position (from 0). A value of another storage class than the
  // one asked for, NULL in a required column, or text that is not UTF-8 fails with
  // SQLITE_MISMATCH.
  SqlResult<std::string> text(int col) const;
  SqlResult<std::optional<std::string>> optional_text(int col) const;
  SqlResult<int64_t> integer(int col) const;
  SqlResult<std::optional<int64_t>> optional_integer(int col) const;
  SqlResult<Bytes> blob(int col) const;
  SqlResult<std::optional<Bytes>> optional_blob(int col) const;

 private:
  SqliteFailure mismatch(int col, int found, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = 0;  // first failed bind since the last reset, 0 when none
};

// Resets a statement when the operation that used it ends.
class StatementUse {
 public:
  explicit StatementUse(Statement& s) : s_(s) {}
  ~StatementUse() { s_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  Statement* operator->() { return &s_; }
  Statement& operator*() { return s_; }

 private:
  Statement& s_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with the given SQLITE_OPEN_* flags; extended result codes on. A
  // path with a NUL byte fails with SQLITE_CANTOPEN without reaching SQLite.
  static SqlResult<Connection> open(const std::string& path, int flags);

  // Runs one or more statements, separated by semicolons; rows are discarded.
  SqlStatus exec(std::string_view sql);

  // Prepares one statement; `persistent` hints that it will be kept and reused.
  SqlResult<Statement> prepare(std::string_view sql, bool persistent);

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The connection's most recent failure, for result code `rc`.
SqliteFailure failure_of(sqlite3* db, int rc);

// The write-ahead log of a connection's main database, opened a second time,
// through the connection's own VFS, only to be synced. A file of its own, not the
// connection's: it can be synced on any thread while the connection goes on
// writing on another, and an error of the disk's write-back since it was opened
// is reported to this file's sync whoever wrote the pages.
//
// Syncing a file makes every page written to it before the sync began durable,
// whichever descriptor wrote it. It is opened as SQLite opens a log (creating
// flags included), so the VFS also syncs the log's directory at the first sync:
// the log file itself may be newer than the directory's last sync.
class WalFile {
 public:
  // Opens the log of `conn`'s main database, which must be in WAL mode (so the
  // log exists while the connection is open and is never replaced under it).
  static SqlResult<std::unique_ptr<WalFile>> open(const Connection& conn);

  WalFile(const WalFile&) = delete;
  WalFile& operator=(const WalFile&) = delete;
  ~WalFile();

  // One sync of the log. Not to be called by two threads at once.
  SqlStatus sync();

 private:
  explicit WalFile(std::unique_ptr<char[]> storage);
  sqlite3_file* file() const;

  std::unique_ptr<char[]> storage_;  // the VFS's file object, its szOsFile bytes
  bool open_ = false;
};

// Group commit: the writes of many threads made durable by one sync.
//
// A writer commits (without a sync) under its own lock and takes a ticket there,
// so tickets are in commit order; then, outside that lock, it waits until a sync
// that began after its commit has ended. Whoever waits while no sync runs leads
// the next one: it reads the latest ticket taken, syncs, and marks every ticket up
// to that one durable; the writers that committed meanwhile wait for it and are
// covered by the sync after (or lead it). One sync therefore serves every commit
// made before it began, and a thread's wait lasts at most two syncs.
//
// A sync that fails poisons the group for good: after a failed sync the pages it
// should have written may be dropped from memory while marked clean, so a later
// sync that succeeds proves nothing about them, nor (the log being a chain) about
// anything written after them.
class GroupSync {
 public:
  using Sync = std::function<SqlStatus()>;

  // Under the writers' lock, right after a commit that must become durable.
  uint64_t ticket() { return taken_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  // Blocks until a sync that began after `ticket` was taken has succeeded, running
  // `sync` itself when no other thread is; the failure of a sync reports to every
  // waiter it was meant to cover and to every later one.
  SqlStatus wait(uint64_t ticket, const Sync& sync);

  // The failure that poisoned the group, if one did.
  std::optional<SqliteFailure> failure() const;

 private:
  std::atomic<uint64_t> taken_{0};
  mutable trov_core_api::Mutex mu_;
  std::condition_variable done_;
  uint64_t durable_ TROV_GUARDED_BY(mu_) = 0;  // every ticket up to this one is synced
  bool syncing_ TROV_GUARDED_BY(mu_) = false;
  std::optional<SqliteFailure> failure_ TROV_GUARDED_BY(mu_);
};

}  // namespace trov_journal::sqlite

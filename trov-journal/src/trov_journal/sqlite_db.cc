#include "trov_journal/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "trov_core_api/utf8.h"

namespace trov_journal::sqlite {

using trov_core_api::Ok;
using trov_core_api::unexpected;

namespace {

// sqlite3_bind_blob binds NULL when given a null pointer, even with length 0; an
// empty payload must stay an empty BLOB.
constexpr uint8_t kEmpty[1] = {0};

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

SqliteFailure failure_of(sqlite3* db, int rc) {
  // The connection's message belongs to its latest failing call; when that is not
  // this rc (or there is no connection), fall back to the code's generic text.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return SqliteFailure{rc, sqlite3_errmsg(db)};
  }
  return SqliteFailure{rc, sqlite3_errstr(rc)};
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_rc_(std::exchange(other.bind_rc_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_rc_ = std::exchange(other.bind_rc_, 0);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

void Statement::bind(int index, int64_t n) {
  int rc = sqlite3_bind_int64(stmt_, index, n);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

void Statement::bind(int index, std::span<const uint8_t> blob) {
  const void* data = blob.empty() ? kEmpty : blob.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

void Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

SqlResult<bool> Statement::step() {
  if (bind_rc_ != 0) return unexpected(failure_of(db_, bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(failure_of(db_, rc));
}

void Statement::reset() {
  // The result of reset repeats the last step's failure, already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = 0;
}

SqliteFailure Statement::mismatch(int col, int found, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  std::string msg = "column ";
  msg += name != nullptr ? name : std::to_string(col);
  msg += " holds ";
  msg += storage_class_name(found);
  msg += " where ";
  msg += wanted;
  msg += " was expected";
  return SqliteFailure{SQLITE_MISMATCH, std::move(msg)};
}

SqlResult<std::string> Statement::text(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_TEXT) return unexpected(mismatch(col, type, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return unexpected(failure_of(db_, SQLITE_NOMEM));
  std::string out(p, static_cast<size_t>(n));
  if (!trov_core_api::utf8::is_valid(out)) {
    const char* name = sqlite3_column_name(stmt_, col);
    return unexpected(SqliteFailure{
        SQLITE_MISMATCH,
        "column " + std::string(name != nullptr ? name : "?") + " holds text that is not UTF-8"});
  }
  return out;
}

SqlResult<std::optional<std::string>> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return unexpected(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

SqlResult<int64_t> Statement::integer(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_INTEGER) return unexpected(mismatch(col, type, "INTEGER"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<std::optional<int64_t>> Statement::optional_integer(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<int64_t>();
  auto n = integer(col);
  if (!n) return unexpected(std::move(n).error());
  return std::optional<int64_t>(*n);
}

SqlResult<Bytes> Statement::blob(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_BLOB) return unexpected(mismatch(col, type, "BLOB"));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (n == 0) return Bytes{};
  if (p == nullptr) return unexpected(failure_of(db_, SQLITE_NOMEM));
  return Bytes(p, p + n);
}

SqlResult<std::optional<Bytes>> Statement::optional_blob(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<Bytes>();
  auto b = blob(col);
  if (!b) return unexpected(std::move(b).error());
  return std::optional<Bytes>(std::move(b).value());
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until every statement is finalized, so the order in
  // which an owner destroys its statements and its connection does not matter.
  sqlite3_close_v2(db_);
}

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    return unexpected(SqliteFailure{SQLITE_CANTOPEN, "path contains a NUL byte"});
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Even a failed open usually returns a handle, which carries the message and
  // must be closed.
  Connection conn(db);
  if (rc != SQLITE_OK) {
    if (db != nullptr) sqlite3_extended_result_codes(db, 1);
    return unexpected(failure_of(db, db != nullptr ? sqlite3_extended_errcode(db) : rc));
  }
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

SqlStatus Connection::exec(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a NUL-terminated script
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok{};
  SqliteFailure f{sqlite3_extended_errcode(db_), msg != nullptr ? msg : sqlite3_errstr(rc)};
  if ((f.code & 0xff) != (rc & 0xff)) f.code = rc;
  sqlite3_free(msg);
  return unexpected(std::move(f));
}

SqlResult<Statement> Connection::prepare(std::string_view sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unexpected(failure_of(db_, sqlite3_extended_errcode(db_)));
  }
  return Statement(db_, stmt);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- WalFile ----

WalFile::WalFile(std::unique_ptr<char[]> storage) : storage_(std::move(storage)) {}

sqlite3_file* WalFile::file() const { return reinterpret_cast<sqlite3_file*>(storage_.get()); }

WalFile::~WalFile() {
  if (open_) file()->pMethods->xClose(file());
}

SqlResult<std::unique_ptr<WalFile>> WalFile::open(const Connection& conn) {
  sqlite3* db = conn.handle();
  sqlite3_vfs* vfs = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
  if (rc != SQLITE_OK || vfs == nullptr) {
    return unexpected(SqliteFailure{rc != SQLITE_OK ? rc : SQLITE_MISUSE, "the journal's file system layer is unknown"});
  }
  sqlite3_filename db_name = sqlite3_db_filename(db, "main");
  if (db_name == nullptr || *db_name == '\0') {
    return unexpected(SqliteFailure{SQLITE_CANTOPEN, "the journal has no file to sync"});
  }
  // Zeroed: a file object whose methods stay null was never opened.
  std::unique_ptr<WalFile> wal(new WalFile(std::make_unique<char[]>(static_cast<size_t>(vfs->szOsFile))));
  int out_flags = 0;
  rc = vfs->xOpen(vfs, sqlite3_filename_wal(db_name), wal->file(),
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_WAL, &out_flags);
  // A VFS may leave methods set on a failed open; they must be closed all the same.
  wal->open_ = wal->file()->pMethods != nullptr;
  if (rc != SQLITE_OK) {
    return unexpected(SqliteFailure{rc, std::string("the journal's write-ahead log could not be opened to sync it (") +
                                            sqlite3_errstr(rc) + ")"});
  }
  return wal;
}

SqlStatus WalFile::sync() {
  errno = 0;
  // FULL: where the system's plain sync stops at the drive's cache (macOS), the VFS
  // then asks the drive to flush it too; elsewhere the two are the same call.
  const int rc = file()->pMethods->xSync(file(), SQLITE_SYNC_FULL);
  if (rc == SQLITE_OK) return Ok{};
  const int err = errno;
  std::string msg = std::string("the journal's write-ahead log could not be synced (") + sqlite3_errstr(rc);
  if (err != 0) msg += std::string(": ") + std::strerror(err);
  return unexpected(SqliteFailure{rc, msg + ")"});
}

// ---- GroupSync ----

SqlStatus GroupSync::wait(uint64_t ticket, const Sync& sync) {
  trov_core_api::MutexLock lock(mu_);
  for (;;) {
    // Synced once is durable, whatever a later sync does.
    if (durable_ >= ticket) return Ok{};
    if (failure_) return unexpected(*failure_);
    if (syncing_) {
      // The running sync may have begun before this ticket's commit: it proves
      // nothing for it, so wait for its end and look again.
      done_.wait(lock.native());
      continue;
    }
    // Lead a sync. Every ticket up to `covers` was taken after its commit had
    // written the log, and before this load (acquire, against the ticket's
    // release), so the sync below begins after all of those writes.
    syncing_ = true;
    const uint64_t covers = taken_.load(std::memory_order_acquire);
    lock.unlock();
    SqlStatus synced = sync();
    lock.lock();
    syncing_ = false;
    if (synced) {
      durable_ = std::max(durable_, covers);
    } else if (!failure_) {
      failure_ = synced.error();
    }
    done_.notify_all();
  }
}

std::optional<SqliteFailure> GroupSync::failure() const {
  trov_core_api::MutexLock lock(mu_);
  return failure_;
}

}  // namespace trov_journal::sqlite

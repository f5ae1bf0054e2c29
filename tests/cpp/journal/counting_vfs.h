// A test VFS, "trov-count": the system's default VFS with every sync of a
// write-ahead log counted, and, on demand, slowed down, held until let go, or
// failed. A journal opened on "file:PATH?vfs=trov-count" uses it for its own
// connection and for the log it syncs itself.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace trov_journal::testing {

class CountingVfs {
 public:
  static constexpr const char* kName = "trov-count";

  // The one instance, registered (not as the default) at the first call.
  static CountingVfs& get() {
    static CountingVfs* vfs = new CountingVfs();  // never destroyed: SQLite may hold it to the end
    return *vfs;
  }

  static std::string uri(const std::string& path) { return "file:" + path + "?vfs=" + kName; }

  // Syncs of a log begun / ended since the last reset.
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Back to plain counting from zero.
  void reset() {
    std::lock_guard lock(mu_);
    started_ = ended_ = permits_ = 0;
    hold_ = false;
    fail_with_ = SQLITE_OK;
    delay_ = std::chrono::milliseconds(0);
  }
  // Every log sync lasts at least `d` (a slow disk).
  void slow(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  // Log syncs wait until let through, one per permit.
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void permit(int n = 1) {
    {
      std::lock_guard lock(mu_);
      permits_ += n;
    }
    changed_.notify_all();
  }
  // Log syncs fail with `rc` (SQLITE_OK: they succeed again).
  void fail_with(int rc) {
    std::lock_guard lock(mu_);
    fail_with_ = rc;
  }
  // Waits (up to 5 s) until `n` log syncs have begun.
  bool wait_started(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ >= n; });
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
  };

  CountingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = kName;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.xOpen = &CountingVfs::open;
    for (int v = 1; v <= 3; ++v) methods_[v] = make_methods(v);
    sqlite3_vfs_register(&vfs_, 0);
  }

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    CountingVfs& self = get();
    auto* file = reinterpret_cast<File*>(f);
    std::memset(file, 0, sizeof(File));
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self.real_->xOpen(self.real_, name, file->real, flags, out_flags);
    if (file->real->pMethods != nullptr) file->base.pMethods = &self.methods_[file->real->pMethods->iVersion];
    return rc;
  }

  static int sync(sqlite3_file* f, int flags) {
    if (!reinterpret_cast<File*>(f)->wal) return real(f)->pMethods->xSync(real(f), flags);
    CountingVfs& self = get();
    std::unique_lock lock(self.mu_);
    ++self.started_;
    self.changed_.notify_all();
    if (self.hold_) {
      self.changed_.wait(lock, [&] { return self.permits_ > 0; });
      --self.permits_;
    }
    const auto delay = self.delay_;
    const int fail = self.fail_with_;
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const int rc = fail != SQLITE_OK ? fail : real(f)->pMethods->xSync(real(f), flags);
    lock.lock();
    ++self.ended_;
    self.changed_.notify_all();
    return rc;
  }

  static sqlite3_io_methods make_methods(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); };
    m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), p, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    m.xSync = &CountingVfs::sync;
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
    m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    if (version >= 2) {
      m.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
      };
      m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
      m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      m.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    }
    if (version >= 3) {
      m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
      m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
    }
    return m;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_[4];
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int ended_ = 0;
  int permits_ = 0;
  bool hold_ = false;
  int fail_with_ = SQLITE_OK;
  std::chrono::milliseconds delay_{0};
};

}  // namespace trov_journal::testing

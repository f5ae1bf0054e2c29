// The locks of the libraries: std::mutex and std::shared_mutex with the
// annotations of thread_annotations.h, so that clang checks every member marked
// TROV_GUARDED_BY is touched with its lock held.
//
//   MutexLock lock(mu_);            // mu_ held to the end of the scope
//   cv_.wait(lock.native(), pred);  // a condition variable waits on the same lock
//   ReaderLock read(shared_mu_);    // shared;  WriterLock write(shared_mu_): exclusive
#pragma once

#include <mutex>
#include <shared_mutex>

#include "trov_core_api/thread_annotations.h"

namespace trov_core_api {

class TROV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TROV_ACQUIRE() { mu_.lock(); }
  void unlock() TROV_RELEASE() { mu_.unlock(); }
  bool try_lock() TROV_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it (a
  // function handed the lock by its caller through a non-annotated path).
  void assert_held() const TROV_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for a scope; may be unlocked and locked again inside it.
class TROV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TROV_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() TROV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TROV_RELEASE() { lock_.unlock(); }
  void lock() TROV_ACQUIRE() { lock_.lock(); }
  // For std::condition_variable, whose waits give the lock up and take it back
  // before they return: to the analysis the lock stays held throughout.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class TROV_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TROV_ACQUIRE() { mu_.lock(); }
  void unlock() TROV_RELEASE() { mu_.unlock(); }
  void lock_shared() TROV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TROV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared (for reading) for a scope.
class TROV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) TROV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() TROV_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively (for writing) for a scope.
class TROV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) TROV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() TROV_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace trov_core_api

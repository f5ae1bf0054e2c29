// A per-target table: one entry per target key, created on the target's first use
// and never removed, behind a lock of its own.
//
// Each layer that keeps state per target (the token buckets, the breakers, the
// counters) owns one of these, so layers never contend on each other's locks and
// none of them reaches into a shared engine state.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "trov_core_api/mutex.h"

namespace trovrun_core::engine {

template <class V>
class TargetTable {
 public:
  // Runs `fn(entry)` on the target's entry (created empty first if need be) under
  // the table's lock. `fn` must be short and must not wait, call out or log.
  template <class F>
  decltype(auto) with(std::string_view target, F&& fn) {
    trov_core_api::MutexLock lock(mu_);
    return fn(entry_locked(target));
  }

  // Runs `fn(entry)` when the target has an entry, under the lock; returns
  // whether it had one.
  template <class F>
  bool with_existing(std::string_view target, F&& fn) {
    trov_core_api::MutexLock lock(mu_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return false;
    fn(it->second);
    return true;
  }
  template <class F>
  bool with_existing(std::string_view target, F&& fn) const {
    trov_core_api::MutexLock lock(mu_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return false;
    fn(std::as_const(it->second));
    return true;
  }

  // Runs `fn(entry)` under the lock on an entry of this table whose address was
  // found earlier (entry(), find()): the look-up is spared, not the lock.
  template <class F>
  decltype(auto) with_entry(V& entry, F&& fn) {
    trov_core_api::MutexLock lock(mu_);
    return fn(entry);
  }

  // The target's entry, or null when it has none (none is created).
  V* find(std::string_view target) {
    trov_core_api::MutexLock lock(mu_);
    auto it = entries_.find(target);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // entry() and find() for a caller that keeps the entry's address in `known`
  // (entries never move): the look-up is made only while `known` is null. Racing
  // callers store the same address.
  V& entry(std::string_view target, std::atomic<V*>& known) {
    V* e = known.load(std::memory_order_acquire);
    if (e == nullptr) {
      e = &entry(target);
      known.store(e, std::memory_order_release);
    }
    return *e;
  }
  V* find(std::string_view target, std::atomic<V*>& known) {
    V* e = known.load(std::memory_order_acquire);
    if (e == nullptr && (e = find(target)) != nullptr) known.store(e, std::memory_order_release);
    return e;
  }

  // Runs `fn(key, entry)` for every entry in byte-wise key order, under the lock.
  template <class F>
  void for_each(F&& fn) const {
    trov_core_api::MutexLock lock(mu_);
    for (const auto& [key, value] : entries_) fn(key, value);
  }

  // The target's entry, created empty on first use. The address stays valid for
  // the table's lifetime (entries are never removed), so an entry whose fields are
  // themselves thread-safe may be used after the lock is released.
  V& entry(std::string_view target) {
    trov_core_api::MutexLock lock(mu_);
    return entry_locked(target);
  }

 private:
  V& entry_locked(std::string_view target) TROV_REQUIRES(mu_) {
    auto it = entries_.find(target);
    if (it == entries_.end()) it = entries_.try_emplace(std::string(target)).first;
    return it->second;
  }

  mutable trov_core_api::Mutex mu_;
  std::map<std::string, V, std::less<>> entries_ TROV_GUARDED_BY(mu_);
};

}  // namespace trovrun_core::engine

/*
 * Keeps a virtual clock and a queue of timers ordered by (instant, registration number), with a
 * per-group count beside it, all under one mutex. `add` and `cancel` change the queue. `advance`
 * and `advance_to_earliest` move `now_` under the lock, then call `fire_next_due` until it returns
 * false. Each of those calls takes one due timer off and runs its waker with the lock released.
 * Every change to the queue bumps `changes_`.
 */
#include "trovrun_core/engine/virtual_timeline.h"

#include "trovrun_core/engine/detail/saturating.h"

namespace trovrun_core::engine {

std::optional<VirtualTimeline::TimerId> VirtualTimeline::add(uint64_t at, uint64_t group, Waker wake) {
  {
    trov_core_api::MutexLock lock(mu_);
    // Strictly later than now: a timer at the current instant is already due, so nothing is queued
    // and the caller gets nullopt.
    if (at > now_.load(std::memory_order_relaxed)) {
      TimerId id{at, next_seq_++};
      timers_.emplace(id, Entry{group, std::move(wake)});
      per_group_[group] += 1;
      changes_.fetch_add(1, std::memory_order_release);
      return id;
    }
  }
  // Due already; `wake` is dropped here, outside the lock.
  return std::nullopt;
}

bool VirtualTimeline::cancel(TimerId id) {
  Waker dropped;  // destroyed after the lock is released
  {
    trov_core_api::MutexLock lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    auto g = per_group_.find(it->second.group);
    // `per_group_` never holds a zero count, so `has_pending` only needs to test whether the group
    // is present.
    if (--g->second == 0) per_group_.erase(g);
    dropped = std::move(it->second.wake);
    timers_.erase(it);
    changes_.fetch_add(1, std::memory_order_release);
  }
  return true;
}

bool VirtualTimeline::has_pending(uint64_t group) const {
  trov_core_api::MutexLock lock(mu_);
  return per_group_.count(group) != 0;
}

std::optional<uint64_t> VirtualTimeline::earliest() const {
  trov_core_api::MutexLock lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.at;
}

bool VirtualTimeline::fire_next_due() {
  Waker wake;
  {
    trov_core_api::MutexLock lock(mu_);
    // The map's first entry has the smallest instant, with ties broken by registration number, so
    // one check decides whether anything is due.
    if (timers_.empty() || timers_.begin()->first.at > now_.load(std::memory_order_relaxed)) return false;
    auto node = timers_.extract(timers_.begin());
    auto g = per_group_.find(node.mapped().group);
    if (--g->second == 0) per_group_.erase(g);
    wake = std::move(node.mapped().wake);
    changes_.fetch_add(1, std::memory_order_release);
  }
  wake();
  return true;
}

void VirtualTimeline::advance(uint64_t ms) {
  {
    trov_core_api::MutexLock lock(mu_);
    now_.store(saturating_add(now_.load(std::memory_order_relaxed), ms), std::memory_order_release);
  }
  // Each pass re-reads the queue under the lock, so a timer that an earlier waker cancelled is
  // never fired.
  while (fire_next_due()) {
  }
}

bool VirtualTimeline::advance_to_earliest() {
  {
    trov_core_api::MutexLock lock(mu_);
    if (timers_.empty()) return false;
    const uint64_t at = timers_.begin()->first.at;
    // Never moves the clock backward: when the earliest timer is already due, `now_` stays and the
    // loop only fires.
    if (at > now_.load(std::memory_order_relaxed)) now_.store(at, std::memory_order_release);
  }
  while (fire_next_due()) {
  }
  return true;
}

}  // namespace trovrun_core::engine

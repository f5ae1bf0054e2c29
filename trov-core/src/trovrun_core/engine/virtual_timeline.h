// The virtual time of a paused clock and the timers that wait on it.
//
// A paused handle has one timeline. A wait of an asynchronous call is a timer at
// an absolute instant (now + ms when the wait starts), so concurrent waits overlap
// as they would in real time. Time moves only when told to: by `advance` (the
// harness's `advance_clock`, or a synchronous call's wait, which moves the clock at
// once) or by `advance_to_earliest` (a loop that has nothing else to run). Every
// move fires the timers it passes, in (instant, registration) order.
//
// Thread safety: every member may be called from any thread. Wakers run on the
// thread that moved the clock, one at a time, each taken off the queue just before
// it runs; they run and are destroyed without the timeline's lock held, so a waker
// may take other locks (the GIL above all) and may call back into the timeline.
// Wakers must not throw. A timer cancelled before its turn never fires, even when
// the same move made it due; one whose waker has started (`cancel` then returns
// false) may still be running, so a waker must tolerate a waiter that has gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "trov_core_api/mutex.h"

namespace trovrun_core::engine {

class VirtualTimeline {
 public:
  using Waker = std::function<void()>;

  // A registered timer: its instant and its registration number (unique).
  struct TimerId {
    uint64_t at = 0;
    uint64_t seq = 0;
    auto operator<=>(const TimerId&) const = default;
  };

  VirtualTimeline() = default;
  VirtualTimeline(const VirtualTimeline&) = delete;
  VirtualTimeline& operator=(const VirtualTimeline&) = delete;

  // Milliseconds of virtual time since the clock's zero.
  uint64_t now() const { return now_.load(std::memory_order_acquire); }

  // Registers `wake` to run when the clock reaches `at`. `group` tags the timer
  // (the asyncio driver uses one per event loop) so that a group can ask whether
  // it still has timers. Returns nothing, and drops `wake` unrun, when `at` has
  // already been reached: the wait is over.
  std::optional<TimerId> add(uint64_t at, uint64_t group, Waker wake);

  // Removes a pending timer; false when it has fired (or is firing) already.
  bool cancel(TimerId id);

  // Whether `group` has timers that have not fired yet.
  bool has_pending(uint64_t group) const;
  // The earliest pending instant.
  std::optional<uint64_t> earliest() const;
  // How many times a timer has been registered, cancelled or taken off to fire:
  // whoever cannot see what else is going on watches this to tell whether the
  // waits are still changing.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // Moves the clock forward by `ms` (saturating) and fires what fell due.
  void advance(uint64_t ms);
  // Moves the clock to the earliest pending instant (when it is later than now)
  // and fires what fell due. False when no timer is pending.
  bool advance_to_earliest();

 private:
  struct Entry {
    uint64_t group;
    Waker wake;
  };
  // Takes the first timer due at `now_` off the queue and runs it (without mu_);
  // false when none is due.
  bool fire_next_due();

  // Written only under mu_; read without it.
  std::atomic<uint64_t> now_{0};
  std::atomic<uint64_t> changes_{0};

  mutable trov_core_api::Mutex mu_;
  std::map<TimerId, Entry> timers_ TROV_GUARDED_BY(mu_);  // in firing order
  // group -> pending timers (no zero entries)
  std::unordered_map<uint64_t, uint64_t> per_group_ TROV_GUARDED_BY(mu_);
  uint64_t next_seq_ TROV_GUARDED_BY(mu_) = 1;
};

}  // namespace trovrun_core::engine

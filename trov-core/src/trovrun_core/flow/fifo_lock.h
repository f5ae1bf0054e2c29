// A lock granted strictly in arrival order to two kinds of waiters: blocked threads
// and suspended coroutines.
//
// It guards the handle's active-flow slot. Inside a flow the order in which calls
// obtain it is the order their steps are numbered and journaled, so it must be FIFO
// whoever waits: a synchronous caller blocks its thread, an asynchronous one
// registers a wake-up and suspends without blocking its event loop. Ownership passes
// directly from the releaser to the next waiter, so no late arrival can overtake a
// waiter that is already queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace trovrun_core::flow {

class FifoLock {
 public:
  // An asynchronous waiter: `wake` is called exactly once, from the releasing
  // thread, when the lock has been handed to it. It must not block.
  struct AsyncWaiter {
    std::function<void()> wake;
  };

  // Blocks until the lock is held. While waiting, `keep_waiting` is asked every
  // `poll` (for example to check for an interrupt); when it answers false the wait
  // is abandoned and false is returned without the lock.
  bool lock(const std::function<bool()>& keep_waiting = {},
            std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  // Takes the lock at once when it is free and nobody is queued (returns true), or
  // queues `waiter` (returns false) to be woken when its turn comes.
  bool lock_or_enqueue(const std::shared_ptr<AsyncWaiter>& waiter);

  // Withdraws a queued asynchronous waiter. Returns false when it was already
  // granted the lock (its wake-up is then on its way, and it owns the lock).
  bool cancel(const std::shared_ptr<AsyncWaiter>& waiter);

  // Hands the lock to the first waiter in line, or frees it.
  void unlock();

  // Whether a flow is open. Changed only by the lock's holder.
  bool flow_open() const { return flow_open_.load(std::memory_order_acquire); }
  void set_flow_open(bool open) { flow_open_.store(open, std::memory_order_release); }

 private:
  struct ThreadWaiter {
    bool granted = false;
  };
  struct Entry {
    ThreadWaiter* thread = nullptr;
    std::shared_ptr<AsyncWaiter> async;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
  std::deque<Entry> queue_;
  std::atomic<bool> flow_open_{false};
};

}  // namespace trovrun_core::flow

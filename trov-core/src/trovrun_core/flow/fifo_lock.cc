/*
 * Grants the lock in strict arrival order: a blocked thread queues a stack-held flag and waits on
 * the condition variable, a coroutine queues a shared wake-up and returns at once. `unlock` never
 * frees the lock while anyone is queued; it pops the front entry and hands the lock straight to
 * it.
 */
#include "trovrun_core/flow/fifo_lock.h"

#include <algorithm>

namespace trovrun_core::flow {

bool FifoLock::lock(const std::function<bool()>& keep_waiting, std::chrono::milliseconds poll) {
  std::unique_lock<std::mutex> g(mu_);
  // Requiring an empty queue too keeps a newcomer from overtaking waiters already in line.
  if (!locked_ && queue_.empty()) {
    locked_ = true;
    return true;
  }
  ThreadWaiter me;
  queue_.push_back(Entry{&me, nullptr});
  while (!me.granted) {
    if (!keep_waiting) {
      cv_.wait(g);
      continue;
    }
    cv_.wait_for(g, poll);
    if (me.granted) break;
    g.unlock();
    bool go_on = keep_waiting();
    g.lock();
    // Rechecked after relocking: `unlock` may have granted the lock while `keep_waiting` ran, and
    // a granted waiter owns it and must return true.
    if (!go_on && !me.granted) {
      queue_.erase(std::find_if(queue_.begin(), queue_.end(),
                                [&](const Entry& e) { return e.thread == &me; }));
      return false;
    }
  }
  return true;
}

bool FifoLock::lock_or_enqueue(const std::shared_ptr<AsyncWaiter>& waiter) {
  std::lock_guard<std::mutex> g(mu_);
  if (!locked_ && queue_.empty()) {
    locked_ = true;
    return true;
  }
  queue_.push_back(Entry{nullptr, waiter});
  return false;
}

bool FifoLock::cancel(const std::shared_ptr<AsyncWaiter>& waiter) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Entry& e) { return e.async == waiter; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void FifoLock::unlock() {
  std::shared_ptr<AsyncWaiter> wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    Entry next = std::move(queue_.front());
    queue_.pop_front();
    // The lock stays held: ownership moves to `next`.
    if (next.thread != nullptr) {
      next.thread->granted = true;
      // Every thread waiter sleeps on the same `cv_`, so all are woken; only the one whose flag is
      // set leaves its loop.
      cv_.notify_all();
      return;
    }
    wake = std::move(next.async);
  }
  // Called after `mu_` is released, so a wake-up that re-enters this lock cannot deadlock on it.
  wake->wake();
}

}  // namespace trovrun_core::flow

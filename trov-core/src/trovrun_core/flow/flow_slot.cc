#include "trovrun_core/flow/flow_slot.h"

#include <unistd.h>

#include <cassert>

#include "trov_core_api/misuse.h"
#include "trovrun_core/flow/flow.h"

namespace trovrun_core::flow {

trov_core_api::TrovError slot_wait_refused() {
  return {trov_core_api::ErrorCode::E040,
          "waiting for the active flow here would never end: a step that only this thread can finish (an "
          "asynchronous call on this thread's event loop, or the call running this code) holds the flow or "
          "is queued before this call; await the flow's pending asynchronous calls first"};
}

FlowSlot::FlowSlot() = default;
FlowSlot::~FlowSlot() = default;

FlowHandle* FlowSlot::flow(const Guard& held) const noexcept {
  assert(held.owns(*this));
  (void)held;
  return flow_.get();
}

std::unique_ptr<FlowHandle> FlowSlot::put(const Guard& held, std::unique_ptr<FlowHandle> flow) noexcept {
  assert(held.owns(*this));
  std::unique_ptr<FlowHandle> previous = std::exchange(flow_, std::move(flow));
  opener_pid_.store(flow_ != nullptr ? static_cast<int>(::getpid()) : 0, std::memory_order_release);
  open_.store(flow_ != nullptr, std::memory_order_release);
  return previous;
}

bool FlowSlot::open_in_another_process() const noexcept {
  if (!flow_open()) return false;
  const int opener = opener_pid();
  return opener != 0 && opener != static_cast<int>(::getpid());
}

std::unique_ptr<FlowHandle> FlowSlot::take(const Guard& held) noexcept {
  return put(held, nullptr);
}

std::optional<FlowSlot::Guard> FlowSlot::try_acquire() {
  if (!take_if_free()) return std::nullopt;
  return Guard(*this);
}

std::size_t FlowSlot::testing_waiters() const {
  trov_core_api::MutexLock lock(mu_);
  return waiting_;
}

bool FlowSlot::take_if_free() {
  trov_core_api::MutexLock lock(mu_);
  if (held_) return false;
  held_ = true;
  holder_thread_ = std::this_thread::get_id();
  return true;
}

bool FlowSlot::enqueue(Admission& a) {
  trov_core_api::MutexLock lock(mu_);
  if (!held_) {
    // Freed since the first look: nobody is queued (waiters imply a holder).
    held_ = true;
    holder_thread_ = a.thread_;
    a.state_.store(State::Held, std::memory_order_relaxed);
    return true;
  }
  if (a.driver_.waits_block_thread()) {
    // Everything this waiter would wait for is the holder or queued now: later
    // arrivals queue behind it.
    bool blocks_itself = holder_thread_ == a.thread_;
    for (Admission* n = head_; n != nullptr && !blocks_itself; n = n->next_) blocks_itself = n->thread_ == a.thread_;
    if (blocks_itself) {
      a.state_.store(State::Refused, std::memory_order_relaxed);
      return true;
    }
  }
  a.prev_ = tail_;
  a.next_ = nullptr;
  (tail_ != nullptr ? tail_->next_ : head_) = &a;
  tail_ = &a;
  ++waiting_;
  a.state_.store(State::Queued, std::memory_order_relaxed);
  return false;
}

void FlowSlot::withdraw(Admission& a) noexcept {
  trov_core_api::MutexLock lock(mu_);
  // Under the lock the race between a hand-over and this withdrawal is settled:
  // the node is either still queued or already granted, never in between.
  switch (a.state_.load(std::memory_order_relaxed)) {
    case State::Queued:
      (a.prev_ != nullptr ? a.prev_->next_ : head_) = a.next_;
      (a.next_ != nullptr ? a.next_->prev_ : tail_) = a.prev_;
      a.prev_ = a.next_ = nullptr;
      --waiting_;
      a.state_.store(State::Withdrawn, std::memory_order_release);
      return;
    case State::Granted:
      // Handed over while giving up: the slot is this waiter's to give back.
      assert(granted_ == &a);
      granted_ = nullptr;
      a.state_.store(State::Withdrawn, std::memory_order_release);
      hand_over(lock);
      return;
    case State::Idle:
    case State::Held:
    case State::Withdrawn:
    case State::Refused:
      return;
  }
}

void FlowSlot::claim(Admission& a) {
  trov_core_api::MutexLock lock(mu_);
  if (a.state_.load(std::memory_order_relaxed) != State::Granted) {
    // Only a waiter whose wake-up could not be delivered is taken back; its driver
    // must never resume it.
    throw trov_core_api::Misuse("trov_core: a flow-slot waiter was resumed without holding the slot");
  }
  if (granted_ == &a) granted_ = nullptr;
  a.state_.store(State::Held, std::memory_order_relaxed);
}

void FlowSlot::release() noexcept {
  trov_core_api::MutexLock lock(mu_);
  assert(held_);
  hand_over(lock);
}

// The lock goes out and back through `lock`, a scoped lock of the caller, which
// the analysis cannot follow into this function.
void FlowSlot::hand_over(trov_core_api::MutexLock& lock) noexcept TROV_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    Admission* next = head_;
    if (next == nullptr) {
      held_ = false;
      holder_thread_ = std::thread::id();
      lock.unlock();
      return;
    }
    head_ = next->next_;
    (head_ != nullptr ? head_->prev_ : tail_) = nullptr;
    next->prev_ = next->next_ = nullptr;
    --waiting_;
    // The slot stays held: it is the waiter's from here on.
    granted_ = next;
    holder_thread_ = next->thread_;
    const uint64_t grant = ++grants_;
    std::shared_ptr<engine::Waker> waker = std::move(next->waker_);
    next->state_.store(State::Granted, std::memory_order_release);
    lock.unlock();

    // From here `next` may be gone: once granted, its waiter may claim the slot,
    // run, release it and destroy the node without waiting for this wake-up. The
    // wake-up runs outside the lock since it may take the GIL, which a thread
    // holding the GIL may hold while it asks for this lock (a call closed by its
    // loop withdraws its node).
    assert(waker != nullptr);
    const bool delivered = waker->wake();
    waker.reset();  // possibly the last reference, whose release may take the GIL too
    if (delivered) return;

    lock.lock();
    // The waiter can never be resumed. While its grant is outstanding (neither
    // claimed nor given back, both of which clear `granted_` under the lock before
    // the node can go away) the node is alive and the slot still its: take it back
    // and hand it on. A grant counter guards against a new node at the same address.
    if (granted_ != next || grants_ != grant) {
      lock.unlock();
      return;
    }
    granted_ = nullptr;
    next->state_.store(State::Withdrawn, std::memory_order_release);
  }
}

FlowSlot::Admission::~Admission() {
  State s = state_.load(std::memory_order_acquire);
  if (s == State::Queued || s == State::Granted) slot_.withdraw(*this);
}

bool FlowSlot::Admission::await_ready() {
  if (slot_.take_if_free()) {
    state_.store(State::Held, std::memory_order_relaxed);
    return true;
  }
  // Taken before queueing: the asyncio driver's waker needs the GIL to be made,
  // which must never be asked for under the slot's lock.
  waker_ = driver_.waker();
  if (slot_.enqueue(*this)) return true;
  return driver_.wait_ready(*this);
}

trov_core_api::Result<FlowSlot::Guard, trov_core_api::TrovError> FlowSlot::Admission::await_resume() {
  const State s = state_.load(std::memory_order_relaxed);
  if (s == State::Refused) return trov_core_api::unexpected(slot_wait_refused());
  if (s != State::Held) slot_.claim(*this);
  return Guard(slot_);
}

}  // namespace trovrun_core::flow

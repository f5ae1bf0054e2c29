// The handle's active-flow slot: while a durable flow is open, every call of that
// flow holds it in turn, first come first served, so that steps are numbered and
// journaled in the order their calls asked for it.
//
// Waiters are of two kinds that queue together: a synchronous call blocks its
// thread, an asynchronous one suspends its chain without blocking its event loop.
// Both wait through their driver's "wait until woken" (driver.h), so the slot only
// knows waiters, wakers and the order they came in.
//
//   Result<FlowSlot::Guard, TrovError> held = co_await flow::admit(slot, driver);
//
// The awaitable is the queue node: it lives in the waiting coroutine's frame (or on
// the blocked thread's stack), so waiting allocates nothing. The slot is handed
// directly from its releaser to the first waiter, whose waker alone is called: no
// late arrival can overtake a queued waiter, and nobody else wakes up. The guard
// gives the slot back on every exit, including a coroutine frame destroyed while
// it held the slot, and the node leaves the queue (or gives back a slot handed to it
// meanwhile) when it is destroyed while still waiting. A blocking admission that
// could never be granted is refused at once (slot_wait_refused()).
//
// States of an admission (a node), all changed under the slot's mutex; `ready()`
// reads the state without it:
//
//     Idle ──enqueue()──> Queued ──hand_over()──> Granted ──claim()──> Held
//       │ │                 │                       │
//       │ │             withdraw()          withdraw(), or hand_over()
//       │ │                 │               when the wake-up cannot be
//       │ │                 v               delivered (slot handed on)
//       │ │             Withdrawn <─────────────────┘
//       │ └──take_if_free()──────────────────────────────────────────> Held
//       └──enqueue(), a blocking wait that would never end──> Refused
//
// Held, Withdrawn and Refused are final: a Held node is done (its guard owns the
// slot), and the others never own it.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "trov_core_api/error_code.h"
#include "trov_core_api/mutex.h"
#include "trov_core_api/result.h"
#include "trovrun_core/engine/driver.h"

namespace trovrun_core::flow {

class FlowHandle;

// The error of a blocking admission that could never be granted (TROV-E040): the
// slot's holder, or a waiter queued before it, can only make progress on the very
// thread that would block (an asynchronous call of this thread's event loop, or
// the call whose effect is asking).
trov_core_api::TrovError slot_wait_refused();

class FlowSlot {
 public:
  class Guard;
  class Admission;

  FlowSlot();
  FlowSlot(const FlowSlot&) = delete;
  FlowSlot& operator=(const FlowSlot&) = delete;
  // Must outlive every guard and admission of it (the handle shares it with its
  // calls). Drops an open flow's handle without completing it.
  ~FlowSlot();

  // Whether a flow is open: one atomic load, so that calls outside a flow do no
  // slot work at all. Changed only by the slot's holder (`put`, `take`).
  bool flow_open() const noexcept { return open_.load(std::memory_order_acquire); }

  // The process that opened the flow now in the slot, when one is open. In a child
  // of fork it is not this process: the slot's holder and waiters may be threads
  // that do not exist there, so the child must not wait for the slot at all.
  int opener_pid() const noexcept { return opener_pid_.load(std::memory_order_acquire); }
  // Whether a flow is open that this process did not open (it is a child of fork).
  bool open_in_another_process() const noexcept;

  // The open flow, for the slot's holder only (null when none is open).
  FlowHandle* flow(const Guard& held) const noexcept;
  // Opens `flow` in the slot; returns the flow it replaces, if any.
  std::unique_ptr<FlowHandle> put(const Guard& held, std::unique_ptr<FlowHandle> flow) noexcept;
  // Takes the open flow out (none: null); the slot is then empty.
  std::unique_ptr<FlowHandle> take(const Guard& held) noexcept;

  // The slot at once, when it is free (and so nobody is queued).
  std::optional<Guard> try_acquire();

  // Test-only: how many waiters are queued.
  std::size_t testing_waiters() const;

 private:
  enum class State : uint8_t { Idle, Queued, Granted, Held, Withdrawn, Refused };

  bool take_if_free() TROV_EXCLUDES(mu_);
  // Takes the slot for `a` (true: `a` is Held), refuses a blocking admission that
  // would wait forever (true: Refused), or queues it (false: Queued).
  bool enqueue(Admission& a) TROV_EXCLUDES(mu_);
  // Leaves the queue, or gives back a slot handed to `a` but not yet claimed.
  void withdraw(Admission& a) noexcept TROV_EXCLUDES(mu_);
  // A granted waiter takes the slot over from its hand-over.
  void claim(Admission& a) TROV_EXCLUDES(mu_);
  // The holder gives the slot up: to the first waiter, or free.
  void release() noexcept TROV_EXCLUDES(mu_);
  // Called by whoever owns the slot, with `lock` (on mu_) held; returns with it
  // released (the caller's lock then releases nothing).
  void hand_over(trov_core_api::MutexLock& lock) noexcept TROV_REQUIRES(mu_);

  mutable trov_core_api::Mutex mu_;
  bool held_ TROV_GUARDED_BY(mu_) = false;  // by a guard or a granted waiter; waiters imply held
  // FIFO of Queued nodes, linked through the nodes (whose links mu_ protects too).
  Admission* head_ TROV_GUARDED_BY(mu_) = nullptr;
  Admission* tail_ TROV_GUARDED_BY(mu_) = nullptr;
  std::size_t waiting_ TROV_GUARDED_BY(mu_) = 0;
  // Handed the slot, not yet claimed nor given back.
  Admission* granted_ TROV_GUARDED_BY(mu_) = nullptr;
  // Hand-overs so far: tells a stale grant from the current one.
  uint64_t grants_ TROV_GUARDED_BY(mu_) = 0;
  // The thread the holder runs on (default: not held).
  std::thread::id holder_thread_ TROV_GUARDED_BY(mu_);

  std::atomic<bool> open_{false};     // written under the slot's ownership
  std::atomic<int> opener_pid_{0};    // likewise; 0 while no flow is open
  std::unique_ptr<FlowHandle> flow_;  // read and written only by the slot's holder
};

// Owns the slot for a scope; moving it moves the ownership.
class FlowSlot::Guard {
 public:
  Guard(Guard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  Guard& operator=(Guard&& o) noexcept {
    if (this != &o) {
      reset();
      slot_ = std::exchange(o.slot_, nullptr);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { reset(); }

  // Gives the slot up now (to the first waiter, or free).
  void reset() noexcept {
    if (slot_ != nullptr) std::exchange(slot_, nullptr)->release();
  }
  bool owns(const FlowSlot& slot) const noexcept { return slot_ == &slot; }

 private:
  friend class FlowSlot;
  explicit Guard(FlowSlot& slot) : slot_(&slot) {}
  FlowSlot* slot_;  // null once given up or moved from
};

// The awaitable of `admit`, and the waiter's queue node. Neither copied nor moved:
// the queue points at it.
class FlowSlot::Admission final : public engine::WakeWait {
 public:
  Admission(FlowSlot& slot, engine::Driver& driver)
      : slot_(slot), driver_(driver), thread_(std::this_thread::get_id()) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  // A wait still in progress is given up: the node leaves the queue, or gives
  // back the slot handed to it meanwhile.
  ~Admission();

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> h) { return driver_.wait_suspend(*this, h); }
  // The slot, or slot_wait_refused().
  trov_core_api::Result<Guard, trov_core_api::TrovError> await_resume();

  bool ready() const noexcept override {
    State s = state_.load(std::memory_order_acquire);
    return s == State::Granted || s == State::Held;
  }
  void abandon() noexcept override { slot_.withdraw(*this); }

 private:
  friend class FlowSlot;

  FlowSlot& slot_;
  engine::Driver& driver_;
  // The thread whose call is admitted: a synchronous call's own, or the event
  // loop's that runs an asynchronous one (its chain is resumed only there).
  const std::thread::id thread_;
  // Written under slot_.mu_ once queued; read without it by ready() and to skip
  // the lock when the node is done.
  std::atomic<State> state_{State::Idle};
  // Below: set before the node is queued, then protected by slot_.mu_.
  Admission* prev_ = nullptr;
  Admission* next_ = nullptr;
  std::shared_ptr<engine::Waker> waker_;  // taken by the hand-over that grants this node
};

// Waits for the slot in first-come order; resumes owning it, or with the refusal of
// a blocking wait that would never end.
inline FlowSlot::Admission admit(FlowSlot& slot, engine::Driver& driver) { return {slot, driver}; }

}  // namespace trovrun_core::flow

// The asyncio driver: one AsyncCall per `execute_async`.
//
// The call runs as one asyncio task on the caller's loop. The task's coroutine is a
// small loop (async_driver.py, loaded by async_driver.h) that steps the engine's chain: each
// step resumes the chain in C++ (with the GIL released) until it needs something
// only the loop can give — an attempt of the effect, a sleep, a wake-up from
// another thread (the active-flow slot handed over) — and hands back what to await:
//
//   int n / (n, seconds)  run attempt n: call the effect, wrap it with
//                         `_trov_guarded` and await it in the task; with a
//                         deadline, in a task of its own that is abandoned (and
//                         cancelled) when the deadline passes
//   (n, Future)           the same with a paused handle's deadline: it passes
//                         when the future is resolved (virtual_wait.h)
//   float seconds         sleep
//   Future                await it (completed through call_soon_threadsafe by the
//                         waker of a wait until woken, or a paused handle's
//                         virtual wait)
//   dict                  the outcome: the task's result
//
// So a call costs one task and no thread; its attempts run in the context the
// task copied from the caller; and
// cancelling the task abandons the call at once: the driver loop closes the call,
// which destroys the chain's coroutine frame (RAII gives back what it held). So
// does closing the loop with the call pending (loop_watch.h).
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "async_step.h"
#include "loop_watch.h"
#include "trov_core_api/records.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/engine/task.h"
#include "trovrun_core/flow/call.h"
#include "trovrun_core/flow/flow_slot.h"
#include "virtual_wait.h"

namespace trov_py {

namespace nb = nanobind;

class AsyncCall final : public trovrun_core::engine::Driver,
                        public SteppedCall,
                        public std::enable_shared_from_this<AsyncCall> {
 public:
  // Starts the call as a task on the running loop and returns the task, which is
  // also a coroutine (call_task.h). Needs the GIL and a running event loop in this
  // thread (the loop lookup's error propagates).
  static nb::object start(std::shared_ptr<trovrun_core::engine::Engine> engine,
                          std::shared_ptr<trovrun_core::engine::EngineClock> clock,
                          std::shared_ptr<trovrun_core::flow::FlowSlot> active_flow,
                          trov_core_api::Request request, std::optional<std::string> idempotency_key,
                          nb::handle effect, bool nested, bool frameless);

  AsyncCall(std::shared_ptr<trovrun_core::engine::Engine> engine,
            std::shared_ptr<trovrun_core::engine::EngineClock> clock,
            std::shared_ptr<trovrun_core::flow::FlowSlot> active_flow,
            trov_core_api::Request request, std::optional<std::string> idempotency_key, bool nested,
            bool frameless, nb::object loop);
  ~AsyncCall() override;

  // step.resume(kind, value): resumes the chain and returns what to await next, or the outcome dict. Needs
  // the GIL (released while the chain runs). Refused (RuntimeError) while a step is
  // under way: Python code the step runs (a log handler, a result's mapping) may
  // reach the step object, and resuming the chain from inside itself would resume
  // a coroutine that is running.
  nb::object step(StepKind kind, nb::handle value) override;
  // Abandons an unfinished call. Needs the GIL. Refused like step() while a step is
  // under way (it would destroy the frame that is running).
  void close() override;

  bool sleep_ready(uint64_t ms) override;
  bool sleep_suspend(uint64_t ms, std::coroutine_handle<> h) override;
  bool attempt_ready(uint32_t, std::optional<uint64_t>, trovrun_core::engine::AttemptOutput&) override {
    return false;
  }
  bool attempt_suspend(uint32_t n, std::optional<uint64_t> timeout_ms,
                       trovrun_core::engine::AttemptOutput& out, std::coroutine_handle<> h) override;
  std::shared_ptr<trovrun_core::engine::Waker> waker() override;
  bool wait_ready(trovrun_core::engine::WakeWait& w) override { return w.ready(); }
  bool wait_suspend(trovrun_core::engine::WakeWait& w, std::coroutine_handle<> h) override;

 private:
  class LoopWaker;
  enum class Pending { None, Sleep, Attempt, Wake };
  // The call's life, changed only on its loop's thread:
  //
  //   NotStarted ──step() (start_chain)──> Running ──the chain ends──> Finished
  //        │                                  │     (finished_trampoline,
  //        └───────────close()────────────────┴──> Closed   advance_run)
  //
  // Finished and Closed are final: step() refuses them, close() leaves them alone.
  enum class Phase { NotStarted, Running, Finished, Closed };
  bool ended() const { return phase_ == Phase::Finished || phase_ == Phase::Closed; }

  trovrun_core::engine::Task<trov_core_api::Outcome> run_engine();
  trovrun_core::engine::Task<trov_core_api::Outcome> run_nested();
  static void finished_trampoline(void* self);
  // The first step: outside a flow the call runs on a record of its own, without a
  // coroutine frame as far as nothing waits (Engine::advance); nested, or inside a
  // flow (or not `frameless_`), as the chain's coroutine. Runs without the GIL.
  void start_chain();
  // Advances the record: finished, or waiting for an attempt that this driver runs
  // as it runs any (the record goes on when it answers), or handed to the chain's
  // coroutine for whatever else it waits for. Runs without the GIL.
  void advance_run();

  // Who touches what. The call lives on its loop's thread and is owned by its step
  // object (async_step.h); every member below is read and written on that thread.
  // The GIL guards them, with one hand-off: step() releases the GIL while the chain
  // runs, and the chain's code (sleep_*, attempt_*, waker(), wait_*) then writes the
  // "what the chain is suspended on" members without it; step() reads them only
  // after the chain has suspended again, so the two never overlap. Other threads
  // reach the call only through a Waker (LoopWaker, which takes the GIL) or the
  // virtual timeline (virtual_wait.h), never its members.
  //
  // Set at construction, never reassigned: engine_, clock_, active_flow_ (shared,
  // each guarding itself) and loop_ (a strong reference, dropped with the GIL).
  std::shared_ptr<trovrun_core::engine::Engine> engine_;
  std::shared_ptr<trovrun_core::engine::EngineClock> clock_;
  std::shared_ptr<trovrun_core::flow::FlowSlot> active_flow_;
  trov_core_api::Request request_;  // moved into the chain at its start
  std::optional<std::string> idempotency_key_;  // likewise (used inside a flow)
  trovrun_core::flow::CallReport report_;  // set by a call inside a flow
  nb::object loop_;

  // The call's record, outside a flow; the coroutine (task_), once there is one,
  // runs on it, so it goes after the task.
  std::optional<trovrun_core::engine::CallRun> run_;
  trovrun_core::engine::RootTask<trov_core_api::Outcome> task_;
  bool nested_;
  bool frameless_;  // outside a flow, start on the record (false: the coroutine from the start)
  Phase phase_ = Phase::NotStarted;
  bool stepping_ = false;  // step() is on the stack (a re-entry guard, in any phase)
  WatchedCall watched_;    // in its loop's watch from start() to close()

  // What the chain is suspended on.
  Pending pending_ = Pending::None;
  std::coroutine_handle<> waiting_;
  uint64_t sleep_ms_ = 0;
  uint32_t attempt_n_ = 0;
  std::optional<uint64_t> attempt_timeout_ms_;
  // Paused handle: the virtual instant the sleep or the attempt's deadline ends
  // (fixed when the wait starts), and its timer.
  uint64_t wait_until_ = 0;
  VirtualWait virtual_wait_;
  trovrun_core::engine::AttemptOutput* attempt_out_ = nullptr;
  std::shared_ptr<LoopWaker> waker_;  // of the latest wait until woken; its future is awaited
};

}  // namespace trov_py

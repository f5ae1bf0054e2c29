// The asyncio driver: one AsyncCall per `execute_async`.
//
// The engine's chain runs on the caller's event loop thread, in pieces: it starts
// inside `execute_async` and runs until its first wait; each wait is a loop timer
// (`call_later`) or an effect task (`create_task`) whose done-callback resumes it.
// No thread is used per call, and the GIL is released whenever C++ code of the
// engine runs. Cancelling the returned future abandons the call at once: the
// coroutine frame is destroyed (RAII gives back what it held), pending timers and
// the effect task are cancelled, and late callbacks find the call abandoned.
//
// Lifetime: the call state is owned by the Python callbacks it registers (the
// future's done-callback and the pending timer's or task's callback); every
// reference to Python objects is dropped when the call finishes or is abandoned,
// which breaks the cycles the garbage collector cannot see through C++.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "trov_core_api/records.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/engine/task.h"
#include "trovrun_core/flow/fifo_lock.h"

namespace trov_py {

namespace nb = nanobind;

class AsyncCall final : public trovrun_core::engine::Driver,
                        public std::enable_shared_from_this<AsyncCall> {
 public:
  // Starts the call and returns the future of its outcome dict. Needs the GIL and a
  // running event loop in this thread (the loop lookup's error propagates).
  static nb::object start(std::shared_ptr<trovrun_core::engine::Engine> engine,
                          std::shared_ptr<trovrun_core::engine::EngineClock> clock,
                          std::shared_ptr<trovrun_core::flow::FifoLock> active_flow,
                          trov_core_api::Request request, nb::handle effect, bool nested);

  AsyncCall(std::shared_ptr<trovrun_core::engine::Engine> engine,
            std::shared_ptr<trovrun_core::engine::EngineClock> clock,
            std::shared_ptr<trovrun_core::flow::FifoLock> active_flow,
            trov_core_api::Request request);
  ~AsyncCall() override;

  bool sleep_ready(uint64_t ms) override;
  bool sleep_suspend(uint64_t ms, std::coroutine_handle<> h) override;
  bool attempt_ready(uint32_t, std::optional<uint64_t>, trovrun_core::engine::AttemptOutput&) override {
    return false;
  }
  bool attempt_suspend(uint32_t n, std::optional<uint64_t> timeout_ms,
                       trovrun_core::engine::AttemptOutput& out, std::coroutine_handle<> h) override;

 private:
  class FlowSlotAwaitable;
  friend class FlowSlotAwaitable;

  trovrun_core::engine::Task<trov_core_api::Outcome> run_engine();
  trovrun_core::engine::Task<trov_core_api::Outcome> run_nested();

  friend PyObject* async_callback_call(PyObject*, PyObject*, PyObject*);

  static void finished_trampoline(void* self);
  void finish();
  void on_future_done();
  void on_done_object(nb::handle future_or_task);
  void on_effect_done(nb::handle task);
  void on_timer(uint64_t id, bool deadline);
  void resume_waiting();
  void release_python_refs();
  // loop.call_later(delay, callback, kind, id)
  nb::object call_later(uint64_t ms, long kind, uint64_t id);

  std::shared_ptr<trovrun_core::engine::Engine> engine_;
  std::shared_ptr<trovrun_core::engine::EngineClock> clock_;
  std::shared_ptr<trovrun_core::flow::FifoLock> active_flow_;
  trov_core_api::Request request_;

  nb::object loop_, future_, context_, effect_;
  nb::object callback_;  // the one callable asyncio calls back; owns this call
  nb::object effect_task_, timer_;

  trovrun_core::engine::Task<trov_core_api::Outcome> task_;
  std::coroutine_handle<> waiting_;
  trovrun_core::engine::AttemptOutput* attempt_out_ = nullptr;
  std::optional<uint64_t> attempt_timeout_ms_;
  uint64_t wait_id_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace trov_py

// The driver of synchronous calls: runs on the caller's thread, completes every
// wait and attempt before returning, so the engine's chain never really suspends.
//
// Runs without the GIL; takes it only to call the effect and to check for signals.
// A wait until woken blocks the thread on a wake-up of its own (one per thread,
// reused by every wait on it) and answers Ctrl-C by giving the wait up.
#pragma once

#include <nanobind/nanobind.h>

#include "trovrun_core/engine/clock.h"
#include "trovrun_core/engine/driver.h"

namespace trov_py {

namespace nb = nanobind;

class BlockingDriver final : public trovrun_core::engine::Driver {
 public:
  BlockingDriver(nb::handle effect, trovrun_core::engine::EngineClock& clock)
      : effect_(effect), clock_(clock) {}

  bool sleep_ready(uint64_t ms) override;
  bool sleep_suspend(uint64_t, std::coroutine_handle<>) override { return false; }
  bool attempt_ready(uint32_t n, std::optional<uint64_t> timeout_ms,
                     trovrun_core::engine::AttemptOutput& out) override;
  bool attempt_suspend(uint32_t, std::optional<uint64_t>, trovrun_core::engine::AttemptOutput&,
                       std::coroutine_handle<>) override {
    return false;
  }
  std::shared_ptr<trovrun_core::engine::Waker> waker() override;
  bool wait_ready(trovrun_core::engine::WakeWait& w) override;
  bool wait_suspend(trovrun_core::engine::WakeWait&, std::coroutine_handle<>) override { return false; }
  bool waits_block_thread() const override { return true; }

  // The thread state the calling thread saved as it released the GIL for the call
  // (GilRelease::thread_state): attempts take the GIL back with it.
  void set_thread_state(PyThreadState* released) { released_ = released; }

 private:
  class ThreadWaker;

  nb::handle effect_;
  trovrun_core::engine::EngineClock& clock_;
  std::shared_ptr<ThreadWaker> waker_;  // this thread's, once the call waits to be woken
  PyThreadState* released_ = nullptr;
};

// Sleeps `ms` on `clock` without the GIL: a paused clock moves forward at once; a
// real one sleeps in short slices and raises (as nb::python_error) when a signal
// handler raises, so Ctrl-C ends a long wait promptly.
void interruptible_sleep(trovrun_core::engine::EngineClock& clock, uint64_t ms);

// Takes the GIL briefly and runs pending signal handlers; throws nb::python_error
// when one raised (KeyboardInterrupt above all).
void check_signals();

}  // namespace trov_py

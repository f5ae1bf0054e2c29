#include "blocking_driver.h"

#include <algorithm>
#include <chrono>
#include <thread>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "effect.h"
#include "log_sink.h"

namespace trov_py {

namespace {
constexpr uint64_t kSliceMs = 50;
// About a century: longer waits are clamped so that the deadline arithmetic on the
// nanosecond steady clock cannot overflow.
constexpr uint64_t kLongestSleepMs = 3'000'000'000'000ULL;
}

void check_signals() {
  park_if_interpreter_closing();
  nb::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void interruptible_sleep(trovrun_core::engine::EngineClock& clock, uint64_t ms) {
  if (clock.is_paused()) {
    clock.advance(ms);
    return;
  }
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(std::min<uint64_t>(ms, kLongestSleepMs));
  while (true) {
    auto now = steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(kSliceMs)));
    check_signals();
  }
}

bool BlockingDriver::sleep_ready(uint64_t ms) {
  if (ms > 0) interruptible_sleep(clock_, ms);
  return true;
}

bool BlockingDriver::attempt_ready(uint32_t n, std::optional<uint64_t>,
                                   trovrun_core::engine::AttemptOutput& out) {
  // A synchronous effect cannot be abandoned: it runs to completion and its result
  // counts even when it arrives after a deadline.
  park_if_interpreter_closing();
  nb::gil_scoped_acquire gil;
#if defined(__GLIBCXX__)
  try {
    out.result = call_sync_effect(effect_, n);
  } catch (abi::__forced_unwind&) {
    // A daemon thread whose effect asked for the GIL back after the interpreter
    // began to finalize: CPython ends it by unwinding its stack. The frames above
    // cannot be unwound without the GIL (and a coroutine's handler would swallow
    // the unwind, which aborts the process), so the thread waits here for the exit.
    park_until_exit();
  }
#else
  out.result = call_sync_effect(effect_, n);
#endif
  out.timed_out = false;
  return true;
}

}  // namespace trov_py

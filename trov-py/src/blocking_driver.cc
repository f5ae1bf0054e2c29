#include "blocking_driver.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include "effect.h"
#include "gil.h"

namespace trov_py {

namespace {
constexpr uint64_t kSliceMs = 50;
// About a century: longer waits are clamped so that the deadline arithmetic on the
// nanosecond steady clock cannot overflow.
constexpr uint64_t kLongestSleepMs = 3'000'000'000'000ULL;
}

void check_signals() {
  GilAcquire gil;
  // Signal handlers are Python code and may give the GIL up and ask for it again.
  if (exit_safe([] { return PyErr_CheckSignals(); }) != 0) throw nb::python_error();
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
  GilAcquire gil;
  out.result = call_sync_effect(effect_, n, out.want_json);
  out.timed_out = false;
  return true;
}

}  // namespace trov_py

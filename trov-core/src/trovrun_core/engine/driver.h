// What the engine's layer chain needs from whoever drives it.
//
// The chain waits only through two awaitables, both supplied by the driver of the
// call: `sleep(ms)` for throttle, back-off and poll waits, and `attempt(n, timeout)`
// to run the effect once. The blocking driver (synchronous calls) completes both
// inside `await_ready`, so the chain never really suspends; the asyncio driver
// suspends and resumes the chain from loop callbacks. The engine itself never knows
// which one runs it.
#pragma once

#include <coroutine>
#include <cstdint>
#include <optional>

#include "trov_core_api/records.h"

namespace trovrun_core::engine {

struct AttemptOutput {
  trov_core_api::AttemptResult result;
  bool timed_out = false;  // the engine's deadline, not the effect, ended the attempt
  // Set by the engine before the attempt: a layer of this call needs the payload's
  // JSON form (polling judges it). Otherwise the driver may hand back a foreign
  // payload, which is cheaper.
  bool want_json = false;
};

class Driver {
 public:
  virtual ~Driver() = default;

  // Either wait now and return true, or return false; `sleep_suspend` then arranges
  // to resume `h` later (returning true), or returns false when the wait turned out
  // to be over already.
  virtual bool sleep_ready(uint64_t ms) = 0;
  virtual bool sleep_suspend(uint64_t ms, std::coroutine_handle<> h) = 0;

  // Run the effect for attempt `n`. `timeout_ms`, when set, bounds how long the
  // driver waits for an effect that can be abandoned (an awaitable); a synchronous
  // effect always runs to completion. Either fill `out` now and return true, or
  // return false; `attempt_suspend` then either fills `out` before resuming `h`
  // later (returning true), or fills it at once and returns false.
  virtual bool attempt_ready(uint32_t n, std::optional<uint64_t> timeout_ms, AttemptOutput& out) = 0;
  virtual bool attempt_suspend(uint32_t n, std::optional<uint64_t> timeout_ms, AttemptOutput& out,
                               std::coroutine_handle<> h) = 0;
};

struct SleepAwaitable {
  Driver& driver;
  uint64_t ms;
  bool await_ready() { return driver.sleep_ready(ms); }
  bool await_suspend(std::coroutine_handle<> h) { return driver.sleep_suspend(ms, h); }
  void await_resume() const noexcept {}
};

struct AttemptAwaitable {
  Driver& driver;
  uint32_t n;
  std::optional<uint64_t> timeout_ms;
  AttemptOutput out;
  bool await_ready() { return driver.attempt_ready(n, timeout_ms, out); }
  bool await_suspend(std::coroutine_handle<> h) { return driver.attempt_suspend(n, timeout_ms, out, h); }
  AttemptOutput await_resume() { return std::move(out); }
};

inline SleepAwaitable sleep(Driver& d, uint64_t ms) { return {d, ms}; }
inline AttemptAwaitable attempt(Driver& d, uint32_t n, std::optional<uint64_t> timeout_ms,
                                bool want_json = false) {
  AttemptAwaitable a{d, n, timeout_ms, {}};
  a.out.want_json = want_json;
  return a;
}

}  // namespace trovrun_core::engine

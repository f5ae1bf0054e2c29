// What the engine's layer chain needs from whoever drives it.
//
// The chain waits only through three kinds of wait, all supplied by the driver of
// the call: `sleep(ms)` for throttle, back-off and poll waits, `attempt(n, timeout)`
// to run the effect once, and a wait until another thread says go (the flow slot's
// hand-over). The blocking driver (synchronous calls) completes each inside
// `await_ready`, so the chain never really suspends; the asyncio driver suspends
// and resumes the chain from loop callbacks. The engine itself never knows which
// one runs it.
#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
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

// How another thread says go to one waiting call. The driver makes one for each
// wait (or hands out the same one for every wait of a thread, when a late wake-up
// is harmless to it); the waking side keeps it until it has called it, possibly
// after the wait it was made for has ended, so it is shared.
class Waker {
 public:
  virtual ~Waker() = default;

  // Called at most once per wait it was registered for, on the thread that says go,
  // with no engine lock held. Must not block on other calls; the asyncio driver's
  // waker takes the GIL for a moment, which no engine lock is ever held across.
  // Returns false when the waiter can never be resumed any more (its event loop is
  // closed): the caller then takes back whatever it handed over with the wake-up.
  // A wake-up may arrive after its wait has ended, or before the driver waits; the
  // driver treats the wait's `ready()` as the truth, never the wake-up itself.
  virtual bool wake() noexcept = 0;
};

// One wait until another thread says go, as the driver sees it. The awaitable
// that waits implements it (the flow slot's admission is one): before asking the
// driver to wait, it registers `driver.waker()` with the waking side.
class WakeWait {
 public:
  // True once the go-ahead has come. It becomes true before the waker is called,
  // and may be asked from any thread.
  virtual bool ready() const noexcept = 0;
  // Gives the wait up, for a driver that stops waiting (the user's Ctrl-C). When it
  // returns, the waking side counts on this waiter no more, and whatever it handed
  // over in the meantime has been given back.
  virtual void abandon() noexcept = 0;

 protected:
  ~WakeWait() = default;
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

  // Waiting until woken. `waker()` gives what the waking side will call for the
  // next wait. Then either wait until `w.ready()` and return true, or return false;
  // `wait_suspend` then arranges to resume `h` once woken (returning true), or
  // returns false when `w` is ready already. A driver that gives the wait up (an
  // interrupt) calls `w.abandon()` first and then throws.
  virtual std::shared_ptr<Waker> waker() = 0;
  virtual bool wait_ready(WakeWait& w) = 0;
  virtual bool wait_suspend(WakeWait& w, std::coroutine_handle<> h) = 0;

  // Whether a wait until woken blocks the calling thread (a synchronous call)
  // rather than suspending the chain (an event loop's call).
  virtual bool waits_block_thread() const { return false; }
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

// Waits of asynchronous calls on a paused handle: timers on the handle's virtual
// timeline, seen from asyncio.
//
// A wait (back-off, throttle, poll interval, an attempt's deadline) registers a
// timer at its absolute virtual instant and hands the call's driver loop a future
// to await; the timer resolves the future when the timeline reaches the instant.
// Concurrent waits therefore overlap as they would on the real clock.
//
// Who moves the timeline: `advance_clock` and synchronous calls move it at once
// (firing what falls due, from whichever thread moved it), and each event loop
// with virtual waits pending has an idle advancer (`_trov_virtual_time` below)
// that moves it to the earliest pending instant when the loop has nothing else to
// run. The rule it applies:
//
//   Virtual time moves only when no callback is ready on the loop, seen on two
//   consecutive passes of the advancer (the pass in between lets the loop poll
//   its I/O without waiting, so an answer that has already arrived runs first).
//   Work that is merely waited for — a socket, a real `asyncio.sleep`, another
//   thread — is not work that is ready: virtual time does not wait for it. So an
//   effect that takes real time is never starved (the loop keeps polling it), but
//   a virtual deadline may pass while it runs.
//
// Loops without an inspectable ready queue (uvloop) count as idle after eight
// consecutive passes during which no virtual timer of the handle was set, fired
// or removed: the calls have settled into their waits. (Looking at every task's
// state instead would cost a walk over all tasks per pass.) Work of the loop's
// own that keeps it busy longer than that, without waiting, does not hold
// virtual time back there. The advancer stops when its loop has no virtual
// waits left, so a loop without timers never spins. It moves the clock to the
// earliest timer of the whole handle, which may be another loop's: loops in
// several threads share one clock, each moving it when it is idle itself, so
// how their waits interleave depends on the threads' timing (a wait never ends
// before its instant).
//
// Lifetime: the timer holds only a weak reference to the future, which the
// waiting call's task keeps alive; a call that is cancelled or closed removes its
// timer, and a timer firing for a call that has gone does nothing.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "trovrun_core/engine/clock.h"
#include "trovrun_core/engine/virtual_timeline.h"

namespace trov_py {

namespace nb = nanobind;

// One pending virtual wait of a call. Not thread-safe: used by its call under the
// GIL.
class VirtualWait {
 public:
  VirtualWait() = default;
  VirtualWait(const VirtualWait&) = delete;
  VirtualWait& operator=(const VirtualWait&) = delete;
  ~VirtualWait() { cancel(); }

  // Registers a timer at `at` on the paused `clock` and returns a future of `loop`
  // that the timer resolves, or None when the clock has reached `at` already.
  // Replaces any wait still pending. Needs the GIL and `loop` running in this
  // thread.
  nb::object start(const std::shared_ptr<trovrun_core::engine::EngineClock>& clock, nb::handle loop,
                   uint64_t at);

  // Removes the timer if it has not fired. Safe to call at any time.
  void cancel();

 private:
  std::shared_ptr<trovrun_core::engine::EngineClock> clock_;  // set while a timer may be pending
  trovrun_core::engine::VirtualTimeline::TimerId id_;
};

}  // namespace trov_py

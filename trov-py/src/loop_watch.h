// Closing a loop with calls pending, quietly.
//
// A loop closed while calls run on it never steps them again. Their coroutines
// are then closed by the collector, later, in whatever context it runs in and in
// an order of its own. There the guard of an attempt (`_trov_guarded`) cannot
// reset the mark it set, whose token belongs to the context of the task it ran
// in, and says so on stderr ("... was created in a different Context").
//
// But a loop drops its timers as it closes (asyncio's and uvloop's alike), and
// the callbacks go with them at once. So each loop that runs calls gets one
// watch, `trov_core._LoopWatch`, held by nothing but a long timer of that loop
// (re-armed when it fires). As it goes, and if its loop is closed, it closes,
// before the collector gets there and each in the context its task runs in:
//
//   - the driver coroutine of every call still pending, in the call task's
//     context. The driver loop then closes the effect it awaits, in the same
//     context, or the effect's own task's coroutine, in that task's context
//     (kDriverSource), and gives back what the call held;
//   - the coroutine of every effect task left running past its deadline (held
//     through `hold_effect_task`): the call stopped waiting for it, so nothing
//     else would.
//
// Those tasks then stay pending for good, so their "destroyed but pending"
// report is switched off: they were abandoned by design, and the engine logs
// each call as "abandoned" itself. What the coroutines raise as they unwind has
// nobody to go to and is dropped. A watch keeps no call alive: a loop collected
// without being closed takes its watch with it, and the collector closes its
// calls as before (a task the loop lost while running is reported as asyncio
// reports any). All of this runs with the GIL, which is the watches' only lock.
#pragma once

#include <nanobind/nanobind.h>

namespace trov_py {

namespace nb = nanobind;

struct LoopWatchObject;

// A call's entry in its loop's watch (part of the AsyncCall). Both objects are
// borrowed: the task holds its context, and its driver coroutine holds the step
// that owns the AsyncCall, so the entry is taken out before the task goes
// (AsyncCall::close, which the driver loop's `finally` calls, or AsyncCall's
// destructor, which runs when the driver lets go of the step object).
struct WatchedCall {
  WatchedCall* prev = nullptr;
  WatchedCall* next = nullptr;
  LoopWatchObject* watch = nullptr;  // null while not watched
  PyObject* task = nullptr;          // the asyncio task that runs the driver
  PyObject* context = nullptr;       // the context it runs in
};

/// Called by AsyncCall::start: adds `call` to the watch of `loop`, made (with its
/// timer) on first use. Needs the GIL. Returns false with the error set when the
/// watch cannot be made.
bool watch_call(PyObject* loop, WatchedCall& call);

/// Called by AsyncCall::close and its destructor: takes `call` out of its watch,
/// if it is in one. Needs the GIL.
void unwatch_call(WatchedCall& call);

/// Called once by the driver module's set-up: the builtins
/// `hold_effect_task(loop, task, context)`, which has the watch of `loop` close
/// `task`'s coroutine in `context` if the loop closes before the task is done
/// (and switches the task's "destroyed but pending" report off), and
/// `forget_effect_task(task)`, a done callback that takes it out again.
nb::object hold_effect_task_function();
nb::object forget_effect_task_function();

}  // namespace trov_py

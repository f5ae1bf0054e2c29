// The object `execute_async` hands back: the call's asyncio task, which asyncio
// also takes as a coroutine.
//
// A call starts at once, as a task on the running loop: its driver loop makes
// progress whether or not anybody awaits it. Yet `create_task`, `TaskGroup` and
// `run_coroutine_threadsafe` take only coroutines. So the call runs in a task of
// our own type, `trov_core._CallTask`, a subclass of asyncio.Task that adds the
// coroutine protocol:
//
//   send(None)   the call's result once it is done (as StopIteration), else
//                yields the task itself, as awaiting a future does: the task that
//                drives this object waits on the call's task
//   throw(exc)   raises exc: the awaiting ends there. The call, whose result
//                nobody can receive any more, is cancelled (abandoned)
//   close()      the same without an exception
//   __await__    Future's own
//
// Being a future too, it costs nothing where asyncio takes futures as they are
// (await, gather, wait_for, ensure_future, shield, wait, timeout); a task made of
// it by create_task waits on it, so cancelling that task cancels the call
// through the task's waiter, exactly as cancelling a task that awaits it.
//
// A loop with a task factory makes the call's task itself (the factory may want
// tasks of its own type, or eager ones). That task is wrapped in
// `trov_core._CallAwaitable`, which adds the same protocol and hands every other
// attribute to the task.
//
// Cancel requests made by the call's own code. `_CallTask.cancel` counts the
// granted requests made while the task itself runs, that is by code running in
// it: the driver loop never cancels its own task, so they come from the effect
// awaited without a deadline (`asyncio.current_task().cancel()`). The driver loop
// takes the count (`own_cancels`) to tell a cancellation the effect brought on
// itself (an attempt error, as when the effect runs in a task of its own) from
// one its owner asked for (the call is abandoned). Requests made from a loop
// callback or from another task are the owner's: cancelling the call's task, a
// task made of it, a gather or wait_for around it, asyncio.run's shutdown. A
// timeout the effect sets up itself also cancels from a loop callback, but takes
// its request back (uncancel) before its error reaches the driver loop, so it is
// never mistaken for the owner's. A factory's task is not ours to observe: there
// every cancellation of the call's task abandons the call.
#pragma once

#include <nanobind/nanobind.h>

namespace trov_py {

namespace nb = nanobind;

/// Called by AsyncCall::start: the task that runs the driver coroutine `coro` on
/// `loop` in `context` (made as the loop's create_task makes one), or with a task
/// factory the factory's task wrapped; `*task_out` is set to the task itself
/// (borrowed from the result). Needs the GIL; on failure returns null with the
/// error set (`coro` is then the caller's to close).
PyObject* new_call_task(PyObject* loop, PyObject* coro, PyObject* context, PyObject** task_out);

/// Called once by the driver module's set-up: `own_cancels(task)`, a builtin that
/// returns how many cancel requests code running in `task` made of it since the
/// last ask, and sets the count back to zero (always 0 for a factory's task).
nb::object own_cancels_function();

}  // namespace trov_py

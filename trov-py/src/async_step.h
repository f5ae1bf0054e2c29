// The step object: the Python face of one asynchronous call, through which the
// driver loop (async_driver.py) steps the call's chain.
//
// `step.resume(kind, value)` resumes the chain and returns what to await next;
// `step.close()` abandons the call. The step object owns the call, and the call
// holds Python objects of its own (the loop, the future of the wait under way):
// references the garbage collector does not see, as the type does not take part
// in collection. They can close a cycle (the future's callbacks hold the task,
// whose coroutine holds this step); it is broken when the wait ends, when the call
// finishes or is closed (a cancelled task closes it), and when its loop closes
// (loop_watch.h). Only a task dropped mid-wait on a loop that is never closed
// keeps it.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

namespace trov_py {

namespace nb = nanobind;

// What the thing the driver loop awaited gave. One list for both sides: the driver
// loop gets each kind as a module constant named as in kStepKindNames.
enum class StepKind : long {
  Resumed = 0,       // the first step, a sleep or a wait until woken is over; or the effect's result
  EffectRaised = 1,  // calling the effect raised (value: the exception)
  AwaitFailed = 2,   // awaiting the effect raised or was cancelled (value: the exception)
  Deadline = 3,      // the attempt's deadline passed
};

struct StepKindName {
  StepKind kind;
  const char* name;
};
inline constexpr StepKindName kStepKindNames[] = {
    {StepKind::Resumed, "RESUMED"},
    {StepKind::EffectRaised, "EFFECT_RAISED"},
    {StepKind::AwaitFailed, "AWAIT_FAILED"},
    {StepKind::Deadline, "DEADLINE"},
};

// What a step object drives: the asynchronous call it owns (AsyncCall,
// async_call.h). Both need the GIL; an exception they throw reaches the driver loop
// as its Python error, or as RuntimeError.
class SteppedCall {
 public:
  // step.resume(kind, value): resumes the call with what the driver loop awaited;
  // returns what to await next, or the outcome dict.
  virtual nb::object step(StepKind kind, nb::handle value) = 0;
  // step.close(): abandons an unfinished call.
  virtual void close() = 0;

 protected:
  ~SteppedCall() = default;
};

// The step type, "trov_core._AsyncCallStep" (made once, by the driver's set-up).
// Needs the GIL.
PyObject* make_step_type();

// A new step object owning `call`. Needs the GIL.
nb::object new_step(PyObject* step_type, std::shared_ptr<SteppedCall> call);

}  // namespace trov_py

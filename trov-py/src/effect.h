// Calling a Python effect once and reading what it gave back. Needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include "trov_core_api/records.h"

namespace trov_py {

namespace nb = nanobind;

// True while a synchronous effect runs on this thread: a call made from inside it
// passes straight through instead of waiting for the runtime its caller holds.
bool in_effect();

// Calls `effect(n)` on this thread with the in-effect flag set, and turns the
// returned object or the raised exception into an attempt result.
// KeyboardInterrupt and SystemExit are not attempt errors: they are rethrown as
// nb::python_error so that the user can always stop the program.
trov_core_api::AttemptResult call_sync_effect(nb::handle effect, uint32_t n);

// Reads an object returned by an effect as an attempt result (never fails).
trov_core_api::AttemptResult read_effect_result(nb::handle result);

// Whether the Python exception currently set must stop the call instead of being
// reported as a failed attempt.
bool is_stop_exception();

}  // namespace trov_py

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
// Stop exceptions (KeyboardInterrupt, SystemExit and every other BaseException that
// is not an Exception) are not attempt errors: they are rethrown as
// nb::python_error so that the user can always stop the program.
// With `want_json` false a success payload may come back as a Python payload (a
// checked, sorted copy) instead of JSON.
trov_core_api::AttemptResult call_sync_effect(nb::handle effect, uint32_t n, bool want_json = false);

// Reads an object returned by an effect as an attempt result. Never fails, except
// that a stop exception raised while reading it propagates (nb::python_error).
trov_core_api::AttemptResult read_effect_result(nb::handle result, bool want_json = false);

}  // namespace trov_py

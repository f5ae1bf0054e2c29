// The asyncio driver's Python side: the driver loop (async_driver.py, compiled into
// the module at build time) and the Python objects every asynchronous call uses,
// looked up once per interpreter.
#pragma once

#include <nanobind/nanobind.h>

namespace trov_py {

// Strong references made on first use (under the GIL) and never released: they
// live as long as the interpreter. Read under the GIL.
struct DriverApi {
  PyObject* get_running_loop;  // asyncio.get_running_loop
  PyObject* copy_context;      // contextvars.copy_context
  PyObject* drive;             // the driver loop's coroutine function
  PyObject* resolve;           // completes a wait's future (called on the loop)
  PyObject* guarded;           // the attempt guard (guard.h)
  PyObject* step_type;         // async_step.h
  PyObject* s_create_future;   // interned method names
  PyObject* s_call_soon_threadsafe;
};

// Loads the driver on first use. Needs the GIL.
const DriverApi& driver_api();

}  // namespace trov_py

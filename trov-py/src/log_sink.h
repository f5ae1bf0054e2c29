// Forwards the core's structured log records to Python's `logging`.
//
// Target "trovrun_core::engine" becomes the logger "trovrun_core.engine"; named
// fields travel in `extra`. Whether a level is enabled is cached per target in an
// atomic, refreshed whenever the module already holds the GIL (at the start of each
// call), so asking costs nothing on the call path. After interpreter shutdown has
// begun the sink writes nothing: background threads must not take the GIL then.
#pragma once

#include <nanobind/nanobind.h>

namespace trov_py {

// Installs the sink into the logging facade and registers the closing hook.
void install_log_sink();

// Refreshes the cached levels of the engine logger. Needs the GIL.
void refresh_log_levels();

// Refreshes every logger's cached levels. Needs the GIL.
void refresh_all_log_levels();

// Set by the atexit hook, on the thread that closes the interpreter.
void mark_interpreter_closing();
bool interpreter_closing();

// Called without the GIL by a thread about to take it back. Once the interpreter
// is closing, CPython ends any other thread inside that acquisition, and ending a
// thread in the middle of C++ frames aborts the process (a daemon thread asleep in
// a back-off at exit). Such a thread waits here instead until the process ends.
void park_if_interpreter_closing();
// Waits until the process ends.
[[noreturn]] void park_until_exit();

}  // namespace trov_py

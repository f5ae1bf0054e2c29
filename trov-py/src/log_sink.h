// Forwards the core's structured log records to Python's `logging`.
//
// Target "trovrun_core::engine" becomes the logger "trovrun_core.engine"; named
// fields travel in `extra` and also end the record's text, "message (key=value,
// ...)", which Python's default formatting shows. Whether a level is enabled is cached per target in an
// atomic, read again at the start of a call only when logging's levels changed
// since (check_log_levels), so asking costs nothing on the call path. After interpreter shutdown has
// begun the sink writes nothing: background threads must not take the GIL then.
#pragma once

#include <nanobind/nanobind.h>

namespace trov_py {

// Installs the sink into the logging facade and registers the closing hook.
void install_log_sink();

// Brings the cached levels up to date if a level may have changed since they were
// read (a logger's setLevel, logging.disable, the engine logger's `disabled`): a
// comparison of two numbers and one attribute when nothing changed. Called at the
// start of each call. Needs the GIL.
void check_log_levels();

// Reads every logger's levels again. Needs the GIL.
void refresh_all_log_levels();

}  // namespace trov_py

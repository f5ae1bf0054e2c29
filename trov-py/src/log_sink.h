// Forwards the core's structured log records to Python's `logging`.
//
// Target "trovrun_core::engine" becomes the logger "trovrun_core.engine"; named
// fields travel in `extra` and also end the record's text, "message (key=value,
// ...)", which Python's default formatting shows. Whether a level is enabled is cached per target in an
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

}  // namespace trov_py

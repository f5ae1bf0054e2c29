// The `_trov_async_guard` module: marks the asyncio task (and its children) that
// runs an asynchronous effect, so that a call made from inside it is recognised as
// nested. A context variable, not a thread flag: every task on a loop shares one
// thread, and only the effect's own task must see the mark.
#pragma once

#include <nanobind/nanobind.h>

namespace trov_py {

namespace nb = nanobind;

// The module, compiled from its embedded source on first use and kept for the
// process. Needs the GIL.
nb::handle guard_module();

// Puts the module into `sys.modules`, so that code running in an effect can
// `import _trov_async_guard` and ask `_trov_in_effect()`. Called at import of
// trov_core. Needs the GIL.
void register_guard_module();

// `_trov_guarded(obj)`: a coroutine that sets the mark, awaits obj and resets it.
nb::object guarded_awaitable(nb::handle obj);

// `_trov_in_effect()` is True (a failing or non-boolean answer counts as False).
bool async_in_effect();

}  // namespace trov_py

/*
 * Compiles an embedded Python module on first use and calls its two functions from C++. The
 * module's context variable is True only inside a coroutine wrapped by guarded_awaitable, and
 * async_in_effect reads it. register_guard_module lists the same module in sys.modules so Python
 * code can import it.
 */
#include "guard.h"
#include "py_compat.h"

#include "gil.h"

namespace trov_py {

namespace {

constexpr const char* kGuardSource = R"PY(import contextvars

_trov_ctxvar = contextvars.ContextVar("_trov_in_effect", default=False)


async def _trov_guarded(coro):
    token = _trov_ctxvar.set(True)
    try:
        return await coro
    finally:
        _trov_ctxvar.reset(token)


def _trov_in_effect():
    return _trov_ctxvar.get()
)PY";

struct Guard {
  PyObject* module = nullptr;
  PyObject* guarded = nullptr;
  PyObject* in_effect = nullptr;
};

const Guard& guard() {
  // Leaked on purpose: the module lives as long as the process.
  static const Guard* slot = nullptr;
  return built_once_under_gil(slot, [] {
    nb::object builtins = nb::module_::import_("builtins");
    nb::object code = builtins.attr("compile")(kGuardSource, "_trov_async_guard.py", "exec");
    nb::object module = nb::module_::import_("types").attr("ModuleType")("_trov_async_guard");
    builtins.attr("exec")(code, module.attr("__dict__"));
    auto* out = new Guard();
    // release() hands each new reference to the struct, which never drops it.
    out->guarded = nb::object(module.attr("_trov_guarded")).release().ptr();
    out->in_effect = nb::object(module.attr("_trov_in_effect")).release().ptr();
    out->module = module.release().ptr();
    return out;
  });
}

}  // namespace

nb::handle guard_module() { return guard().module; }

void register_guard_module() {
  nb::object modules = nb::module_::import_("sys").attr("modules");
  modules["_trov_async_guard"] = guard_module();
}

nb::object guarded_awaitable(nb::handle obj) {
  nb::object r = nb::steal(exit_safe([&] { return py::call_one(guard().guarded, obj.ptr()); }));
  // A null result means the Python call raised; that error is rethrown.
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

bool async_in_effect() {
  PyObject* r = exit_safe([] { return PyObject_CallNoArgs(guard().in_effect); });
  if (r == nullptr) {
    // A raising query is cleared rather than propagated and counts as not nested.
    PyErr_Clear();
    return false;
  }
  // Only the True singleton counts, so any other truthy answer reads as false.
  bool nested = (r == Py_True);
  Py_DECREF(r);
  return nested;
}

}  // namespace trov_py

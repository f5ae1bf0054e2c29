/*
 * Builds, once per interpreter, the Python objects every asynchronous call needs.
 * load_driver_module compiles the embedded driver source into a fresh module and fills in the
 * constants and helpers that the source leaves as None. driver_api keeps strong references to the
 * module's entry points and to asyncio and contextvars lookups, and releases them from nanobind
 * ownership so they outlive every call.
 */
#include "async_driver.h"

#include <string>

#include "async_driver_source.h"
#include "async_step.h"
#include "call_task.h"
#include "gil.h"
#include "guard.h"
#include "loop_watch.h"

namespace trov_py {

namespace {

// Serves both as the code object's filename and as the linecache key, so tracebacks find the lines
// under the same name.
constexpr const char* kDriverFile = "trov_core/async_driver.py";

// Runs the driver's source as the module "trov_core._async_driver", with its lines
// known to `linecache` so that tracebacks through it show them.
nb::object load_driver_module() {
  nb::object builtins = nb::module_::import_("builtins");
  nb::str source(kAsyncDriverSource);
  nb::object lines = source.attr("splitlines")(true);
  // linecache entries are (size, mtime, lines, name); with a None mtime, checkcache leaves the
  // entry alone even though no such file exists.
  nb::module_::import_("linecache").attr("cache")[kDriverFile] =
      nb::make_tuple(nb::len(source), nb::none(), lines, kDriverFile);
  nb::object code = builtins.attr("compile")(source, kDriverFile, "exec");
  nb::object module = nb::module_::import_("types").attr("ModuleType")("trov_core._async_driver");
  builtins.attr("exec")(code, module.attr("__dict__"));
  // The names the file binds to None, filled in now (its functions read them when
  // they run).
  for (const StepKindName& k : kStepKindNames) {
    // StepKind values become plain ints, so the driver's constants match what step_resume accepts.
    module.attr(k.name) = nb::int_(static_cast<long>(k.kind));
  }
  module.attr("own_cancels") = own_cancels_function();
  module.attr("hold_effect_task") = hold_effect_task_function();
  module.attr("forget_effect_task") = forget_effect_task_function();
  return module;
}

}  // namespace

const DriverApi& driver_api() {
  static const DriverApi* slot = nullptr;
  return built_once_under_gil(slot, [] {
    auto* out = new DriverApi();
    out->get_running_loop =
        nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release().ptr();
    out->copy_context = nb::object(nb::module_::import_("contextvars").attr("copy_context")).release().ptr();
    nb::object module = load_driver_module();
    out->drive = nb::object(module.attr("drive")).release().ptr();
    out->resolve = nb::object(module.attr("resolve")).release().ptr();
    out->guarded = nb::object(guard_module().attr("_trov_guarded")).release().ptr();
    out->step_type = make_step_type();
    out->s_create_future = PyUnicode_InternFromString("create_future");
    out->s_call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
    module.release();
    return out;
  });
}

}  // namespace trov_py

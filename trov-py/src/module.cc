// The trov_core extension module: converts arguments and results, and delegates
// everything else to the handle.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "errors.h"
#include "flow_scope.h"
#include "gil.h"
#include "guard.h"
#include "args.h"
#include "handle.h"
#include "log_sink.h"
#include "run_label.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Docstring of the TrovCore class, passed to nb::class_ below; its first line is the constructor
// signature as Python shows it.
constexpr const char* kClassDoc =
    "TrovCore(paused=False, journal_path=None)\n"
    "\n"
    "Handle on the native core. It owns the engine, the concurrent kernel that runs\n"
    "every call through its layers (synchronous calls on the calling thread,\n"
    "asynchronous ones on the running event loop, both at once); a paused handle\n"
    "also serialises its synchronous calls and clock moves, which share one virtual\n"
    "timeline. Calls of a durable flow are its steps: they take the flow in the\n"
    "order they were made (the handle-wide flow of `enter_flow`, or the scope of\n"
    "`flow(...)` bound to the calling context). The journal a flow runs over is read\n"
    "live from the engine: a `configure` whose policy carries a `journal` location\n"
    "replaces it.";

// Every method runs Python code of the caller's (converting values, logging, a
// task factory). A daemon thread ended there by the interpreter's exit stops at
// this boundary, below Python's frames, instead of unwinding through them.
template <class R, class... A>
auto exit_safe_method(R (trov_py::TrovCore::*method)(A...)) {
  // Wraps a member function pointer in a lambda whose parameters are the method's own (self by
  // reference, then A...) and whose return type is R, so nanobind infers the same Python signature
  // and result conversion as if the method were bound directly; the pointer is captured by value
  // because the lambda outlives this call.
  return [method](trov_py::TrovCore& self, A... args) -> R {
    // The whole member call runs inside exit_safe, and its value is returned unchanged; the inner
    // lambda captures by reference, which is enough because exit_safe runs it before the outer
    // lambda returns.
    return trov_py::exit_safe([&]() -> R { return (self.*method)(args...); });
  };
}

}  // namespace

// Runs once when Python first imports trov_core. The set-up calls come before the class is bound,
// so the log sink is already in place when the first handle is made.
NB_MODULE(trov_core, m) {
  m.doc() = "The `trov_core` extension module.";
#ifdef NDEBUG
  // The handle class and functions still referenced from module globals or a
  // user's logging handler when the interpreter closes are reported as "leaked"
  // by nanobind; they are not, and a user cannot act on the report.
  nb::set_leak_warnings(false);
#endif
  // Registers the error type on this module; the docstrings below refer to it as TrovCoreError
  // (TROV-E001 from configure, TROV-E030 and TROV-E032 around cancelled flows).
  trov_py::register_trov_core_error(m);
  // From here on the core's log records go to Python's logging, and the sink's closing hook is
  // registered (see log_sink.h).
  trov_py::install_log_sink();
  trov_py::register_guard_module();
  trov_py::set_run_label_from_main();

  // Every argument is marked .none(), so nanobind passes None through to the method instead of
  // rejecting it during dispatch; nb::sig supplies the signature Python sees. Most methods go
  // through exit_safe_method. flush_events, the two properties, the static known_llm_hosts,
  // _scope_var and the two _testing_ methods are bound directly and have no exit_safe boundary.
  nb::class_<trov_py::TrovCore>(m, "TrovCore", kClassDoc)
      .def(
          "__init__",
          [](trov_py::TrovCore* self, nb::handle paused, nb::handle journal_path) {
            // paused arrives as a raw handle, so nanobind converts nothing: only True and False
            // pass. For example, paused=1 or paused="yes" raises TypeError here, and None, which
            // the .none() marking lets through, fails the same way. The default is
            // nb::bool_(false).
            if (!PyBool_Check(paused.ptr())) {
              PyErr_SetString(PyExc_TypeError, "paused must be a bool");
              // nb::python_error takes the TypeError just set and nanobind raises it to the
              // caller; self has not been constructed at this point.
              throw nb::python_error();
            }
            // journal_path is converted before construction. If the conversion throws, the storage
            // nanobind handed over stays unconstructed and no TrovCore exists to destroy.
            auto path = trov_py::optional_str_arg(journal_path, "journal_path");
            // A nanobind __init__ receives raw storage, so the object must be built with placement
            // new. Comparing with Py_True is enough because the check above has already ruled out
            // anything but a bool.
            new (self) trov_py::TrovCore(paused.ptr() == Py_True, std::move(path));
          },
          "paused"_a.none() = nb::bool_(false), "journal_path"_a.none() = nb::none(),
          nb::sig("def __init__(self, paused: bool = False, journal_path: str | None = None) -> None"))
      .def("execute", exit_safe_method(&trov_py::TrovCore::execute), "request"_a.none(), "effect"_a.none(),
           "idempotency_key"_a.none() = nb::none(),
           nb::sig("def execute(self, request: object, effect: object, idempotency_key: str | None = None) -> dict"),
           "Runs one intercepted call synchronously and returns its outcome dict.")
      .def("execute_async", exit_safe_method(&trov_py::TrovCore::execute_async), "request"_a.none(), "effect"_a.none(),
           "idempotency_key"_a.none() = nb::none(),
           nb::sig("def execute_async(self, request: object, effect: object, idempotency_key: str | None = None) -> Coroutine[Any, Any, dict]"),
           "Starts one intercepted call on the running event loop and returns it: a task that is also a "
           "coroutine, whose result is the outcome dict. Await it, or give it to create_task, a "
           "TaskGroup or gather; cancelling it, or a task made of it, abandons the call.")
      .def("configure", exit_safe_method(&trov_py::TrovCore::configure), "policy"_a.none(),
           nb::sig("def configure(self, policy: object) -> None"),
           "Installs a policy document (a dict); raises TrovCoreError TROV-E001 when it does not fit.")
      .def("report", exit_safe_method(&trov_py::TrovCore::report), nb::sig("def report(self) -> dict"),
           "The per-target counters: {clock_ms, targets, v}, targets in byte-wise key order.")
      .def("layer", exit_safe_method(&trov_py::TrovCore::layer), "target"_a.none(), "key"_a.none(),
           nb::sig("def layer(self, target: str, key: str) -> object"),
           "Reads a policy layer exactly as written for a target (None when unset).")
      .def("resolve_target", exit_safe_method(&trov_py::TrovCore::resolve_target), "method"_a.none(), "host"_a.none(),
           "scheme"_a.none() = nb::none(), "port"_a.none() = nb::none(), "path"_a.none() = nb::none(),
           nb::sig("def resolve_target(self, method: str | None, host: str, scheme: str | None = None, "
                   "port: int | None = None, path: str | None = None) -> str"),
           "The policy target key an outbound request belongs to.")
      .def("resolved_layers", exit_safe_method(&trov_py::TrovCore::resolved_layers), "target"_a.none(),
           nb::sig("def resolved_layers(self, target: str) -> list[str]"),
           "The layers the current policy applies to calls to `target`, in layer order (some of "
           "timeout, retry, breaker, rate, cache, idempotency, poll); \"cache\" only when the "
           "section stores responses (a ttl, and a mode other than \"off\").")
      .def_static("known_llm_hosts", &trov_py::TrovCore::known_llm_hosts,
                  nb::sig("def known_llm_hosts() -> list[tuple[str, str]]"),
                  "The built-in LLM host map as (host, provider) pairs.")
      .def_prop_ro("persistent", &trov_py::TrovCore::persistent,
                   "True when the core currently has a journal (read live).")
      .def_prop_ro("flow_open", &trov_py::TrovCore::flow_open,
                   "True while a call made here would be a journaled step (read live): a flow scope "
                   "of this handle is bound to the calling context, or a flow is open on the handle.")
      .def("flush_events", &trov_py::TrovCore::flush_events,
           "Blocks until every event emitted so far on this handle is written to its live feed file "
           "(at most five seconds); does nothing when the feed is off.")
      .def("advance_clock", exit_safe_method(&trov_py::TrovCore::advance_clock), "ms"_a.none(),
           nb::sig("def advance_clock(self, ms: int) -> None"),
           "Moves a paused handle's virtual clock forward by `ms` milliseconds, firing the waits of "
           "asynchronous calls that fall due (test harness only).")
      .def("enter_flow", exit_safe_method(&trov_py::TrovCore::enter_flow), "entrypoint"_a.none(),
           "args_hash"_a.none(), "code_hash"_a.none() = nb::none(), "explicit_key"_a.none() = nb::none(),
           "lease_ms"_a.none() = nb::none(),
           nb::sig("def enter_flow(self, entrypoint: str, args_hash: str, code_hash: str | None = None, "
                   "explicit_key: str | None = None, lease_ms: int | None = None) -> dict"),
           "Opens the durable flow of this identity (resuming or replaying it) and makes it the "
           "handle's active flow: {flow_id, replay, status}.")
      .def("exit_flow", exit_safe_method(&trov_py::TrovCore::exit_flow), "status"_a.none(),
           nb::sig("def exit_flow(self, status: str) -> None"),
           "Closes the active flow as \"completed\" or \"failed\" (nothing when none is open).")
      .def("journal_time", exit_safe_method(&trov_py::TrovCore::journal_time), "key"_a.none(), "now_ms"_a.none(),
           nb::sig("def journal_time(self, key: str, now_ms: int) -> int"),
           "The clock reading the active flow must use: recorded on the first run, replayed after.")
      .def("journal_random", exit_safe_method(&trov_py::TrovCore::journal_random), "key"_a.none(), "data"_a.none(),
           nb::sig("def journal_random(self, key: str, data: bytes | Sequence[int]) -> bytes"),
           "The random bytes the active flow must use: recorded on the first run, replayed after.")
      .def("recorded_idempotency_key", exit_safe_method(&trov_py::TrovCore::recorded_idempotency_key),
           "step_key"_a.none(), nb::sig("def recorded_idempotency_key(self, step_key: str) -> str | None"),
           "The idempotency key the next step used before a crash interrupted it, if any.")
      .def("steps_for_flow", exit_safe_method(&trov_py::TrovCore::steps_for_flow), "flow_id"_a.none(),
           nb::sig("def steps_for_flow(self, flow_id: str) -> list[dict]"),
           "Every journaled step of a flow, in seq order.")
      .def("flows_by_entrypoint", exit_safe_method(&trov_py::TrovCore::flows_by_entrypoint), "entrypoint"_a.none(),
           nb::sig("def flows_by_entrypoint(self, entrypoint: str) -> list[dict]"),
           "Every flow of an entry point, oldest first.")
      // Test-only: private, and not in the stubs.
      .def(
          "flow",
          [](nb::handle self, nb::handle entrypoint, nb::handle args_hash, nb::handle explicit_key,
             nb::handle code_hash, nb::handle lease_ms) {
            // This method is bound as a raw lambda rather than through exit_safe_method because
            // TrovCore::flow also takes the Python object self, not only the C++ reference. The
            // cast and the call both run inside exit_safe, so a daemon thread stopped here unwinds
            // no further.
            return trov_py::exit_safe([&] {
              // The parameter order matches the annotations: entrypoint and args_hash are
              // positional, and nb::kw_only makes explicit_key, code_hash and lease_ms
              // keyword-only, each defaulting to None.
              return nb::cast<trov_py::TrovCore&>(self).flow(self, entrypoint, args_hash, explicit_key, code_hash,
                                                             lease_ms);
            });
          },
          "entrypoint"_a.none(), "args_hash"_a.none(), nb::kw_only(), "explicit_key"_a.none() = nb::none(),
          "code_hash"_a.none() = nb::none(), "lease_ms"_a.none() = nb::none(),
          nb::sig("def flow(self, entrypoint: str, args_hash: str, *, explicit_key: str | None = None, "
                  "code_hash: str | None = None, lease_ms: int | None = None) -> FlowScope"),
          "A durable flow for a `with` or `async with` block, bound to the context that enters it: "
          "calls made inside (and in tasks created inside) are its steps. Leaving normally completes it, "
          "an Exception fails it, any other BaseException leaves it running with its lease given back. "
          "Flows of different scopes run side by side on this handle's one engine.")
      .def("_scope_open", exit_safe_method(&trov_py::TrovCore::scope_open), "entrypoint"_a.none(),
           "args_hash"_a.none(), "explicit_key"_a.none(), "code_hash"_a.none(), "lease_ms"_a.none(),
           "record"_a.none() = nb::none())
      .def("_scope_close", exit_safe_method(&trov_py::TrovCore::scope_close), "state"_a.none(), "status"_a.none(),
           "result"_a.none() = nb::none())
      .def("incomplete_flows", exit_safe_method(&trov_py::TrovCore::incomplete_flows),
           "expired"_a.none() = nb::bool_(true),
           nb::sig("def incomplete_flows(self, expired: bool = True) -> list[dict]"),
           "Unfinished flows, by flow id: with expired=True the running and failed ones free to resume "
           "(no live lease, or the lease of a process of this machine that no longer runs); with "
           "expired=False every flow not completed.")
      .def("revive_flow", exit_safe_method(&trov_py::TrovCore::revive_flow), "flow_id"_a.none(),
           nb::sig("def revive_flow(self, flow_id: str) -> None"),
           "Brings a dead flow back to running, its attempt count reset.")
      .def("cancel_flow", exit_safe_method(&trov_py::TrovCore::cancel_flow), "flow_id"_a.none(),
           nb::sig("def cancel_flow(self, flow_id: str) -> None"),
           "Gives an unfinished flow up: marks it dead, so that entering it is refused (TROV-E032) and "
           "recovery skips it; refused (TROV-E030) while another holder's lease is live.")
      .def("_flow_record", exit_safe_method(&trov_py::TrovCore::flow_record), "flow_id"_a.none())
      .def("_scope_refuse_nesting", exit_safe_method(&trov_py::TrovCore::scope_refuse_nesting))
      .def_prop_ro("_scope_var", [](trov_py::TrovCore& self) { return self.scope_var(); })
      .def("_testing_flow_waiters", &trov_py::TrovCore::testing_flow_waiters)
      .def("_testing_full_path", &trov_py::TrovCore::testing_full_path, "on"_a);
  // Runs after TrovCore is bound and registers, on the same module, the FlowScope type named as
  // flow()'s return type in its signature.
  trov_py::register_flow_scope(m);
}

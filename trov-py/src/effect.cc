#include "effect.h"
#include "py_compat.h"

#include "convert.h"
#include "gil.h"
#include "payload.h"

namespace trov_py {

using namespace trov_core_api;

namespace {
thread_local bool t_in_effect = false;
}

bool in_effect() { return t_in_effect; }

AttemptResult read_effect_result(nb::handle result, bool want_json) {
  static PyObject* const status_key = PyUnicode_InternFromString("status");
  static PyObject* const payload_key = PyUnicode_InternFromString("payload");
  static PyObject* const ok = PyUnicode_InternFromString("ok");
  // The common success shape, {"status": "ok", "payload": ...} as a plain dict, is
  // read without building the outer mapping; anything else takes the general path,
  // which gives the same answer for this shape.
  if (PyDict_CheckExact(result.ptr()) && py::dict_size(result.ptr()) == 2) {
    // Owned references: a lookup or the conversion may run Python code (a key's
    // __eq__, a Mapping check) that takes the values out of the dict.
    nb::object status = nb::borrow(PyDict_GetItemWithError(result.ptr(), status_key));
    nb::object payload =
        status.is_valid() ? nb::borrow(PyDict_GetItemWithError(result.ptr(), payload_key)) : nb::object();
    if (payload.is_valid() && PyUnicode_CheckExact(status.ptr()) &&
        py::same_str(status.ptr(), ok)) {
      if (!want_json) {
        if (nb::object copy = sorted_copy(payload); copy.is_valid()) {
          return AttemptOk{Payload(python_payload(std::move(copy)))};
        }
      }
      auto json = to_json(payload);
      if (!json) return other_attempt_error("effect result is not a valid attempt result: " + json.error());
      return AttemptOk{std::move(*json)};
    }
    // A lookup may have failed in a key's __eq__; only an ordinary error there
    // sends the result down the general path.
    if (PyErr_Occurred()) {
      if (is_stop_exception()) throw nb::python_error();
      PyErr_Clear();
    }
  }
  // The result mapping is one level above its payload, whose own nesting is what
  // the limit bounds (as on the path above).
  auto json = to_json(result, kMaxDepth + 1);
  if (!json) return other_attempt_error("effect result is not a valid attempt result: " + json.error());
  return read_attempt_result(std::move(*json));
}

AttemptResult call_sync_effect(nb::handle effect, uint32_t n, bool want_json) {
  const bool saved = t_in_effect;
  t_in_effect = true;
  nb::object arg = nb::steal(PyLong_FromUnsignedLong(n));
  // The effect may give the GIL up and ask for it again (any I/O does).
  nb::object result =
      nb::steal(exit_safe([&] { return py::call_one(effect.ptr(), arg.ptr()); }));
  t_in_effect = saved;
  if (!result.is_valid()) {
    if (is_stop_exception()) throw nb::python_error();
    return other_attempt_error("effect callback raised: " + describe_current_exception());
  }
  return read_effect_result(result, want_json);
}

}  // namespace trov_py

#include "effect.h"

#include "convert.h"

namespace trov_py {

using namespace trov_core_api;

namespace {
thread_local bool t_in_effect = false;
}

bool in_effect() { return t_in_effect; }

bool is_stop_exception() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

AttemptResult read_effect_result(nb::handle result) {
  auto json = to_json(result);
  if (!json) return other_attempt_error("effect result is not a valid attempt result: " + json.error());
  return read_attempt_result(*json);
}

AttemptResult call_sync_effect(nb::handle effect, uint32_t n) {
  const bool saved = t_in_effect;
  t_in_effect = true;
  nb::object arg = nb::steal(PyLong_FromUnsignedLong(n));
  nb::object result = nb::steal(PyObject_CallOneArg(effect.ptr(), arg.ptr()));
  t_in_effect = saved;
  if (!result.is_valid()) {
    if (is_stop_exception()) throw nb::python_error();
    return other_attempt_error("effect callback raised: " + describe_current_exception());
  }
  return read_effect_result(result);
}

}  // namespace trov_py

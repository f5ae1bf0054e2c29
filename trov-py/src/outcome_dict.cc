// The outcome dict: the keys and the two templates it is copied from, made once,
// and the values of one call set into a copy.
#include "outcome_dict.h"

#include <string_view>
#include <vector>

#include "convert.h"
#include "errors.h"
#include "payload.h"
#include "py_compat.h"

namespace trov_py {

using trov_core_api::Outcome;
using trov_core_api::Result;
using trov_core_api::unexpected;

namespace {

// Interned key strings of the outcome dicts, created once.
struct OutcomeKeys {
  PyObject* v = PyUnicode_InternFromString("v");
  PyObject* result = PyUnicode_InternFromString("result");
  PyObject* payload = PyUnicode_InternFromString("payload");
  PyObject* error = PyUnicode_InternFromString("error");
  PyObject* attempts = PyUnicode_InternFromString("attempts");
  PyObject* from_cache = PyUnicode_InternFromString("from_cache");
  PyObject* waits_ms = PyUnicode_InternFromString("waits_ms");
  PyObject* throttled = PyUnicode_InternFromString("throttled");
  PyObject* throttle_wait_ms = PyUnicode_InternFromString("throttle_wait_ms");
  PyObject* breaker = PyUnicode_InternFromString("breaker");
  PyObject* trace_id = PyUnicode_InternFromString("trace_id");
  PyObject* replayed = PyUnicode_InternFromString("replayed");
  PyObject* code = PyUnicode_InternFromString("code");
  PyObject* cls = PyUnicode_InternFromString("class");
  PyObject* http_status = PyUnicode_InternFromString("http_status");
  PyObject* message = PyUnicode_InternFromString("message");
  PyObject* original = PyUnicode_InternFromString("original");
  PyObject* ok = PyUnicode_InternFromString("ok");
  PyObject* err = PyUnicode_InternFromString("error");
};

const OutcomeKeys& keys() {
  // Deliberately leaked: the strings live as long as the interpreter.
  static const OutcomeKeys* k = new OutcomeKeys();
  return *k;
}

nb::object str_of(std::string_view s) {
  return nb::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

void set(PyObject* d, PyObject* key, nb::object value) {
  if (!value.is_valid() || PyDict_SetItem(d, key, value.ptr()) != 0) throw nb::python_error();
}

// The strings of an enum's values (breaker states, error classes and codes), made
// once each and shared by every outcome.
template <class Enum>
nb::object enum_str(Enum e) {
  // Keyed by the enum's value; filled on first use. Guarded by the GIL.
  static std::vector<PyObject*> cache;
  const auto i = static_cast<size_t>(e);
  if (i >= cache.size()) cache.resize(i + 1, nullptr);
  if (cache[i] == nullptr) {
    const std::string text(trov_core_api::to_string(e));
    cache[i] = PyUnicode_InternFromString(text.c_str());
  }
  return nb::borrow(cache[i]);
}

// An outcome dict with every key in its documented order, holding the values of a
// call that succeeds at once, unthrottled, breaker closed (placeholders for the
// rest): a copy of it takes the call's own values without ever growing, and only
// where they differ.
PyObject* outcome_template(bool with_payload) {
  const OutcomeKeys& k = keys();
  PyObject* d = PyDict_New();
  PyObject* one = PyLong_FromLong(1);
  PyDict_SetItem(d, k.v, one);
  PyDict_SetItem(d, k.result, with_payload ? k.ok : k.err);
  PyDict_SetItem(d, with_payload ? k.payload : k.error, Py_None);
  PyDict_SetItem(d, k.attempts, one);
  PyDict_SetItem(d, k.from_cache, Py_False);
  PyDict_SetItem(d, k.waits_ms, Py_None);
  PyDict_SetItem(d, k.throttled, Py_False);
  PyObject* zero = PyLong_FromLong(0);
  PyDict_SetItem(d, k.throttle_wait_ms, zero);
  Py_DECREF(zero);
  PyDict_SetItem(d, k.breaker, enum_str(trov_core_api::BreakerState::Closed).ptr());
  PyDict_SetItem(d, k.trace_id, Py_None);
  Py_DECREF(one);
  return d;
}

// An ASCII text as a str, written straight into the new object.
nb::object ascii_str(std::string_view s) {
  PyObject* out = py::ascii_str(s);
  if (out == nullptr) throw nb::python_error();
  return nb::steal(out);
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 127) return false;
  }
  return true;
}

}  // namespace

Result<nb::object, std::string> outcome_to_dict(const Outcome& o, std::optional<bool> replayed) {
  const OutcomeKeys& k = keys();
  // Leaked on purpose, like the keys.
  static PyObject* const ok_template = outcome_template(true);
  static PyObject* const error_template = outcome_template(false);
  const bool shaped = o.payload.has_value() != o.error.has_value() && o.ok == o.payload.has_value();
  nb::object d = shaped ? nb::steal(PyDict_Copy(o.ok ? ok_template : error_template)) : nb::dict();
  if (!d.is_valid()) throw nb::python_error();
  PyObject* dp = d.ptr();
  if (!shaped || o.v != 1) set(dp, k.v, nb::int_(o.v));
  if (!shaped) set(dp, k.result, nb::borrow(o.ok ? k.ok : k.err));
  if (o.payload) {
    if (PyObject* copy = python_object_of(*o.payload)) {
      // Already a fresh copy in the outcome's form, made for this call.
      set(dp, k.payload, nb::borrow(copy));
    } else {
      auto p = from_json(o.payload->json());
      if (!p) return unexpected(std::move(p).error());
      set(dp, k.payload, std::move(*p));
    }
  }
  if (o.error) {
    const auto& e = *o.error;
    nb::dict ed;
    set(ed.ptr(), k.code, enum_str(e.code));
    set(ed.ptr(), k.cls, enum_str(e.cls));
    if (e.http_status) set(ed.ptr(), k.http_status, nb::int_(*e.http_status));
    nb::object msg = str_of(e.message);
    if (!msg.is_valid()) {
      PyErr_Clear();
      return unexpected(std::string("error message is not valid UTF-8"));
    }
    set(ed.ptr(), k.message, std::move(msg));
    if (e.original) {
      auto orig = from_json(*e.original);
      if (!orig) return unexpected(std::move(orig).error());
      set(ed.ptr(), k.original, std::move(*orig));
    }
    set(dp, k.error, std::move(ed));
  }
  if (!shaped || o.attempts != 1) set(dp, k.attempts, nb::steal(PyLong_FromUnsignedLong(o.attempts)));
  if (!shaped || o.from_cache) set(dp, k.from_cache, nb::bool_(o.from_cache));
  nb::object waits = nb::steal(PyList_New(static_cast<Py_ssize_t>(o.waits_ms.size())));
  if (!waits.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < o.waits_ms.size(); ++i) {
    PyObject* w = PyLong_FromUnsignedLongLong(o.waits_ms[i]);
    if (w == nullptr) throw nb::python_error();
    py::list_init(waits.ptr(), static_cast<Py_ssize_t>(i), w);
  }
  set(dp, k.waits_ms, std::move(waits));
  if (!shaped || o.throttled) set(dp, k.throttled, nb::bool_(o.throttled));
  if (!shaped || o.throttle_wait_ms != 0) {
    set(dp, k.throttle_wait_ms, nb::steal(PyLong_FromUnsignedLongLong(o.throttle_wait_ms)));
  }
  if (!shaped || o.breaker != trov_core_api::BreakerState::Closed) set(dp, k.breaker, enum_str(o.breaker));
  set(dp, k.trace_id, is_ascii(o.trace_id) ? ascii_str(o.trace_id) : str_of(o.trace_id));
  if (replayed) set(dp, k.replayed, nb::bool_(*replayed));
  return nb::object(std::move(d));
}

nb::object outcome_dict_or_raise(const Outcome& outcome, std::optional<bool> replayed) {
  auto d = outcome_to_dict(outcome, replayed);
  if (!d) raise_trov_error(trov_core_api::ErrorCode::E040, "outcome not encodable: " + d.error());
  return std::move(*d);
}

}  // namespace trov_py

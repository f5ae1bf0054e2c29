#include "convert.h"
#include "py_compat.h"

#include "errors.h"
#include "gil.h"
#include "payload.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace trov_py {

using trov_core_api::Outcome;
using trov_core_api::Result;
using trov_core_api::unexpected;

std::string python_type_name(nb::handle o) {
  nb::str name = nb::steal<nb::str>(PyType_GetName(Py_TYPE(o.ptr())));
  if (!name.is_valid()) {
    PyErr_Clear();
    return "object";
  }
  return name.c_str();
}

namespace {

class ToJson {
 public:
  explicit ToJson(int max_depth) : max_depth_(max_depth) {}

  Result<Json, std::string> run(PyObject* o) {
    Json out;
    if (!convert(o, out, 0)) return unexpected(std::move(error_));
    return out;
  }

 private:
  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  bool convert_str(PyObject* o, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return fail("string is not valid Unicode text (it contains a lone surrogate)");
    }
    out.assign(data, static_cast<size_t>(size));
    return true;
  }

  // Containers on the current path, to tell a cycle from deep nesting.
  bool enter(PyObject* o, int depth) {
    if (depth >= max_depth_) {
      for (PyObject* p : path_) {
        if (p == o) return fail("value contains a reference cycle");
      }
      return fail("value is nested deeper than 1024 levels");
    }
    for (PyObject* p : path_) {
      if (p == o) return fail("value contains a reference cycle");
    }
    path_.push_back(o);
    return true;
  }
  void leave() { path_.pop_back(); }

  bool convert_items(PyObject* o, Json& out, int depth, bool is_dict) {
    out = Json::object();
    auto put = [&](PyObject* k, PyObject* v) -> bool {
      // Strong references: converting a value may run Python code that changes
      // the mapping under us.
      nb::object keep_k = nb::borrow(k), keep_v = nb::borrow(v);
      if (!PyUnicode_Check(k)) {
        return fail("mapping key must be a str, not " + python_type_name(k));
      }
      std::string key;
      if (!convert_str(k, key)) return false;
      Json value;
      if (!convert(v, value, depth + 1)) return false;
      // Two keys with the same text (a mapping that yields a key twice, or str
      // subclasses that hash apart) would silently keep only the last value.
      if (!out.emplace(key, std::move(value)).second) return fail("mapping has the key `" + key + "` twice");
      return true;
    };
    if (is_dict) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        if (!put(k, v)) return false;
      }
      return true;
    }
    nb::object items = nb::steal(exit_safe([&] { return PyMapping_Items(o); }));
    if (!items.is_valid()) {
      if (stopping()) return false;
      std::string why = describe_current_exception();
      return fail("reading the mapping's items failed: " + why);
    }
    Py_ssize_t n = PyList_Size(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.ptr(), i);
      if (pair == nullptr || !PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
        PyErr_Clear();
        return fail("mapping items are not key-value pairs");
      }
      if (!put(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1))) return false;
    }
    return true;
  }

  bool convert(PyObject* o, Json& out, int depth) {
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    if (PyBool_Check(o)) {
      out = (o == Py_True);
      return true;
    }
    if (PyLong_Check(o)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) {
          PyErr_Clear();
          return fail("integer could not be read");
        }
        out = static_cast<int64_t>(v);
        return true;
      }
      if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
          out = static_cast<uint64_t>(u);
          return true;
        }
        PyErr_Clear();
      }
      return fail("integer does not fit in 64 bits");
    }
    if (PyFloat_Check(o)) {
      out = PyFloat_AsDouble(o);
      return true;
    }
    if (PyUnicode_Check(o)) {
      std::string s;
      if (!convert_str(o, s)) return false;
      out = std::move(s);
      return true;
    }
    if (PyDict_Check(o)) {
      if (!enter(o, depth)) return false;
      bool ok = convert_items(o, out, depth, true);
      leave();
      return ok;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
      if (!enter(o, depth)) return false;
      const bool list = PyList_Check(o);
      out = Json::array();
      // A list may change size while an element is converted (mapping items run
      // Python code), so the length is read each time round.
      for (Py_ssize_t i = 0; i < (list ? PyList_Size(o) : PyTuple_Size(o)); ++i) {
        PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
        if (item == nullptr) {
          PyErr_Clear();
          leave();
          return fail("sequence changed while it was read");
        }
        nb::object keep = nb::borrow(item);
        Json v;
        if (!convert(item, v, depth + 1)) {
          leave();
          return false;
        }
        out.push_back(std::move(v));
      }
      leave();
      return true;
    }
    if (is_mapping(o)) {
      if (!enter(o, depth)) return false;
      bool ok = convert_items(o, out, depth, false);
      leave();
      return ok;
    }
    if (stopped_) return false;
    return fail("unsupported type " + python_type_name(o) +
                " (expected dict, list, tuple, str, int, float, bool or None)");
  }

  // The isinstance check may run Python code; a refusal there is an ordinary
  // "unsupported type", except for an interrupt, which is left set to propagate.
  bool is_mapping(PyObject* o) {
    static const PyObject* slot = nullptr;
    PyObject* mapping_abc = const_cast<PyObject*>(&built_once_under_gil(slot, [] {
      nb::object abc = nb::module_::import_("collections.abc");
      return static_cast<const PyObject*>(nb::object(abc.attr("Mapping")).release().ptr());
    }));
    int r = exit_safe([&] { return PyObject_IsInstance(o, mapping_abc); });
    if (r < 0) {
      if (!stopping()) PyErr_Clear();
      return false;
    }
    return r == 1;
  }

  // A stop exception raised by Python code the conversion ran (a mapping's items(),
  // an isinstance hook), KeyboardInterrupt above all: the user is stopping the
  // program, so the error stays set and the conversion is abandoned, not refused.
  bool stopping() {
    if (is_stop_exception()) stopped_ = true;
    return stopped_;
  }

 public:
  bool stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
  int max_depth_;

  std::vector<PyObject*> path_;
  std::string error_;
};

bool build(const Json& v, nb::object& out, std::string& error) {
  switch (v.type()) {
    case Json::value_t::null:
      out = nb::none();
      return true;
    case Json::value_t::boolean:
      out = nb::bool_(v.get<bool>());
      return true;
    case Json::value_t::number_integer:
      out = nb::steal(PyLong_FromLongLong(v.get<int64_t>()));
      return true;
    case Json::value_t::number_unsigned:
      out = nb::steal(PyLong_FromUnsignedLongLong(v.get<uint64_t>()));
      return true;
    case Json::value_t::number_float:
      out = nb::steal(PyFloat_FromDouble(v.get<double>()));
      return true;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      PyObject* p = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
      if (p == nullptr) {
        PyErr_Clear();
        error = "string is not valid UTF-8";
        return false;
      }
      out = nb::steal(p);
      return true;
    }
    case Json::value_t::array: {
      nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list.is_valid()) throw nb::python_error();
      Py_ssize_t i = 0;
      for (const auto& item : v) {
        nb::object o;
        if (!build(item, o, error)) return false;
        PyList_SetItem(list.ptr(), i++, o.release().ptr());
      }
      out = std::move(list);
      return true;
    }
    case Json::value_t::object: {
      nb::dict d;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        nb::object key = nb::steal(
            PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
        if (!key.is_valid()) {
          PyErr_Clear();
          error = "mapping key is not valid UTF-8";
          return false;
        }
        nb::object o;
        if (!build(*it, o, error)) return false;
        if (PyDict_SetItem(d.ptr(), key.ptr(), o.ptr()) != 0) throw nb::python_error();
      }
      out = std::move(d);
      return true;
    }
    default:
      error = "binary values have no Python form here";
      return false;
  }
}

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

}  // namespace

bool is_stop_exception() { return !PyErr_ExceptionMatches(PyExc_Exception); }

Result<Json, std::string> to_json(nb::handle obj, int max_depth) {
  ToJson converter(max_depth);
  auto out = converter.run(obj.ptr());
  if (converter.stopped()) throw nb::python_error();
  return out;
}

Result<nb::object, std::string> from_json(const Json& value) {
  nb::object out;
  std::string error;
  if (!build(value, out, error)) return unexpected(std::move(error));
  return out;
}

nb::object outcome_dict_or_raise(const Outcome& outcome, std::optional<bool> replayed) {
  auto d = outcome_to_dict(outcome, replayed);
  if (!d) raise_trov_error(trov_core_api::ErrorCode::E040, "outcome not encodable: " + d.error());
  return std::move(*d);
}

namespace {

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

std::string describe_current_exception() {
  nb::object value;
#if PY_VERSION_HEX >= 0x030C0000
  value = nb::steal(PyErr_GetRaisedException());
#else
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  value = nb::steal(v);
#endif
  if (!value.is_valid()) return "unknown error";
  std::string out = python_type_name(value.ptr());
  out += ": ";
  PyObject* text = exit_safe([&] { return PyObject_Str(value.ptr()); });
  if (text == nullptr) {
    PyErr_Clear();
    out += "<exception text unavailable>";
    return out;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    out += "<exception text unavailable>";
  } else {
    out.append(data, static_cast<size_t>(size));
  }
  Py_DECREF(text);
  return out;
}

}  // namespace trov_py

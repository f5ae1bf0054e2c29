/*
 * Converts Python values to the core's JSON and back. ToJson walks a Python object recursively: it
 * keeps the containers now being read in `path_` to catch cycles and bound depth, and records the
 * first refusal's reason in `error_`. If Python code it runs raises a stop exception, it sets
 * `stopped_`, and to_json rethrows that still-set error. build walks a Json value recursively and
 * creates fresh Python objects. describe_current_exception turns the pending Python error into
 * text and clears it.
 */
#include "convert.h"
#include "py_compat.h"

#include "gil.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace trov_py {

using trov_core_api::Result;
using trov_core_api::unexpected;

// PyType_GetName returns a new reference, so it is stolen; if the name cannot be read, the error
// is cleared and "object" is returned.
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

  // Starts at depth 0; on failure the reason is whatever the first fail() stored, since every
  // failing path returns at once.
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

  // The explicit size keeps embedded NUL characters; PyUnicode_AsUTF8AndSize fails only for text
  // that cannot be encoded as UTF-8, which for a str means a lone surrogate.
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
    // `path_` holds only the containers still open, so a shared child is not a cycle: with a = [],
    // [a, a] converts, but a list that contains itself fails when it is entered again at depth 1.
    // At the depth limit the path is still checked first, so a cycle is reported as a cycle.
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

  // A real dict is read in place with PyDict_Next; any other mapping is read through
  // PyMapping_Items, which returns a list of its pairs.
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
      // PyList_GetItem sets an IndexError on a bad index, so the error is cleared before the
      // refusal is reported.
      if (pair == nullptr || !PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
        PyErr_Clear();
        return fail("mapping items are not key-value pairs");
      }
      if (!put(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1))) return false;
    }
    return true;
  }

  // The checks run in order, and that order matters: bool before int, and the exact container
  // checks before the general Mapping test, which may run Python code.
  bool convert(PyObject* o, Json& out, int depth) {
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    // bool is a subclass of int, so this check must come first; without it True would become the
    // integer 1.
    if (PyBool_Check(o)) {
      out = (o == Py_True);
      return true;
    }
    // The signed read comes first, and only a positive overflow tries the unsigned range. For
    // example, 2**63 becomes the unsigned 9223372036854775808, while 2**64 and -2**63-1 are both
    // refused.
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
    // PyDict_Check accepts subclasses too, so a dict subclass is read with PyDict_Next and not
    // through its own items().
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
    // Any other object that registers as a collections.abc.Mapping is accepted here, after the
    // exact type checks have failed.
    if (is_mapping(o)) {
      if (!enter(o, depth)) return false;
      bool ok = convert_items(o, out, depth, false);
      leave();
      return ok;
    }
    // If is_mapping hit a stop exception, that exception stays set and the error is not replaced
    // by an "unsupported type" reason.
    if (stopped_) return false;
    return fail("unsupported type " + python_type_name(o) +
                " (expected dict, list, tuple, str, int, float, bool or None)");
  }

  // The isinstance check may run Python code; a refusal there is an ordinary
  // "unsupported type", except for an interrupt, which is left set to propagate.
  bool is_mapping(PyObject* o) {
    // collections.abc.Mapping is looked up once and kept for the life of the process.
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
    // Once set, `stopped_` stays set, so every caller up the recursion sees it and abandons the
    // conversion.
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

// Recursive; on a refusal the partly built `out` is dropped and `error` holds the reason. An
// exception is thrown only when allocation or a dict insert fails.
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
      // The list is created with its final length; PyList_SetItem steals the reference, so each
      // item is released into its slot.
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
      // Only the binary Json type reaches this case.
      error = "binary values have no Python form here";
      return false;
  }
}

}  // namespace

// Expects an exception to be set. Any BaseException outside Exception counts, for example
// KeyboardInterrupt or SystemExit.
bool is_stop_exception() { return !PyErr_ExceptionMatches(PyExc_Exception); }

Result<Json, std::string> to_json(nb::handle obj, int max_depth) {
  ToJson converter(max_depth);
  auto out = converter.run(obj.ptr());
  // A stop exception is left set by ToJson, so python_error picks it up and it propagates in place
  // of a refusal.
  if (converter.stopped()) throw nb::python_error();
  return out;
}

Result<nb::object, std::string> from_json(const Json& value) {
  nb::object out;
  std::string error;
  if (!build(value, out, error)) return unexpected(std::move(error));
  return out;
}

std::string describe_current_exception() {
  nb::object value;
#if PY_VERSION_HEX >= 0x030C0000
  // From Python 3.12 the raised exception object is taken directly; older versions fetch the error
  // and normalize it, so that `v` is an instance and not a bare type.
  value = nb::steal(PyErr_GetRaisedException());
#else
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  value = nb::steal(v);
#endif
  // Called with no error set, it returns "unknown error".
  if (!value.is_valid()) return "unknown error";
  std::string out = python_type_name(value.ptr());
  out += ": ";
  // str() of the exception runs Python code and may itself raise; that error is cleared and a
  // placeholder text is used.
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

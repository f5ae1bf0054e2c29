// What the module uses of CPython's API beyond the limited API, with a limited-API
// form for builds against the stable ABI (Python 3.12 and later, Py_LIMITED_API).
// The full API's forms are faster (no argument tuple, no lookups); the limited
// forms give the same results.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <string_view>

namespace trov_py::py {

inline PyObject* call_one(PyObject* fn, PyObject* arg) {
#ifdef Py_LIMITED_API
  PyObject* args[] = {arg};
  return PyObject_Vectorcall(fn, args, 1, nullptr);
#else
  return PyObject_CallOneArg(fn, arg);
#endif
}

inline PyObject* call_method(PyObject* self, PyObject* name) {
#ifdef Py_LIMITED_API
  return PyObject_CallMethodObjArgs(self, name, nullptr);
#else
  return PyObject_CallMethodNoArgs(self, name);
#endif
}

inline PyObject* call_method(PyObject* self, PyObject* name, PyObject* arg) {
#ifdef Py_LIMITED_API
  return PyObject_CallMethodObjArgs(self, name, arg, nullptr);
#else
  return PyObject_CallMethodOneArg(self, name, arg);
#endif
}

inline Py_ssize_t dict_size(PyObject* exact_dict) {
#ifdef Py_LIMITED_API
  return PyDict_Size(exact_dict);
#else
  return PyDict_GET_SIZE(exact_dict);
#endif
}

// A dict with room for `n` keys, so that filling it never resizes it.
inline PyObject* new_dict(Py_ssize_t n) {
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX < 0x030E0000
  return _PyDict_NewPresized(n);
#else
  (void)n;
  return PyDict_New();
#endif
}

// Stores `item` (stolen) at `i` of a new list.
inline void list_init(PyObject* list, Py_ssize_t i, PyObject* item) {
#ifdef Py_LIMITED_API
  PyList_SetItem(list, i, item);
#else
  PyList_SET_ITEM(list, i, item);
#endif
}

// The text of an exact str when it is ASCII and can be read in place (no copy,
// no check needed); null otherwise.
inline const char* ascii_in_place(PyObject* s, Py_ssize_t* size) {
#ifdef Py_LIMITED_API
  (void)s;
  (void)size;
  return nullptr;
#else
  if (!PyUnicode_IS_COMPACT_ASCII(s)) return nullptr;
  *size = PyUnicode_GET_LENGTH(s);
  return static_cast<const char*>(PyUnicode_DATA(s));
#endif
}

// Whether `s` (an exact str) equals `interned` (an interned str). Keys written in
// code are interned, so this is usually one pointer compare.
inline bool same_str(PyObject* s, PyObject* interned) {
  if (s == interned) return true;
#ifdef Py_LIMITED_API
  const int c = PyUnicode_Compare(s, interned);
  if (c == -1 && PyErr_Occurred()) PyErr_Clear();
  return c == 0;
#else
  if (PyUnicode_CHECK_INTERNED(s)) return false;  // interned strings are unique
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  return n == PyUnicode_GET_LENGTH(interned) && PyUnicode_KIND(s) == PyUnicode_KIND(interned) &&
         std::memcmp(PyUnicode_DATA(s), PyUnicode_DATA(interned),
                     static_cast<size_t>(n) * PyUnicode_KIND(s)) == 0;
#endif
}

// An ASCII text as a new str.
inline PyObject* ascii_str(std::string_view text) {
#ifdef Py_LIMITED_API
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
#else
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (out != nullptr) std::memcpy(PyUnicode_DATA(out), text.data(), text.size());
  return out;
#endif
}

}  // namespace trov_py::py

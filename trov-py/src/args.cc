/*
 * Turns Python argument objects into the journal's and flow core's C++ values, raising an error
 * that names the parameter. The optional readers accept None first and then hand the value to
 * their plain counterparts, so both share one set of range checks.
 */
#include "args.h"

#include "convert.h"
#include "errors.h"
#include "trov_core_api/utf8.h"

namespace trov_py {

std::optional<std::string> optional_str_arg(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) {
    raise_type_error(std::string(name) + " must be str or None, not " + python_type_name(value));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  // Fails for a str holding lone surrogates, which cannot be encoded; the Python error it set is
  // raised unchanged. The size is kept, so embedded NUL characters survive.
  if (data == nullptr) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

std::string str_arg(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_type_error(std::string(name) + " must be str, not " + python_type_name(value));
  }
  // The check is repeated here so that None is refused with a message without "or None"; past it,
  // the optional always holds a value.
  return *optional_str_arg(value, name);
}

uint64_t u64_arg(nb::handle value, const char* name) {
  // bool is a subclass of int in Python, so True and False are refused explicitly.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    raise_type_error(std::string(name) + " must be a non-negative int, not " + python_type_name(value));
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  // -1 cast to unsigned is both the error return and 2^64-1, so PyErr_Occurred tells them apart. A
  // negative int or one above 2^64-1 has its Python error replaced by one naming the parameter.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, (std::string(name) + " must be a non-negative int of at most 64 bits").c_str());
    throw nb::python_error();
  }
  return v;
}

namespace {

[[noreturn]] void raise_overflow(const char* text) {
  PyErr_SetString(PyExc_OverflowError, text);
  throw nb::python_error();
}

}  // namespace

bool is_int(nb::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

int64_t i64_arg(nb::handle value, const char* name) {
  if (!is_int(value)) raise_type_error(std::string(name) + " must be int, not " + python_type_name(value));
  long long v = PyLong_AsLongLong(value.ptr());
  // -1 is a valid value too; only a pending error marks an overflow.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow((std::string(name) + " must fit in a signed 64-bit integer").c_str());
  }
  return v;
}

std::optional<uint64_t> optional_u64_arg(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  // Checked here so that the TypeError mentions None; u64_arg then applies the range check.
  if (!is_int(value)) {
    raise_type_error(std::string(name) + " must be a non-negative int or None, not " + python_type_name(value));
  }
  return u64_arg(value, name);
}

// Bytes, or any sequence of byte values; a str (and an int, which bytes() would
// take as a length) is refused.
trov_journal::Bytes bytes_arg(nb::handle value, const char* name) {
  // PyLong_Check also matches bool, so True and False are refused as well.
  if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) {
    raise_type_error(std::string(name) + " must be bytes or a sequence of byte values, not " +
                     python_type_name(value));
  }
  nb::object as_bytes = nb::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), value.ptr()));
  if (!as_bytes.is_valid()) {
    // bytes() raises ValueError for an item outside 0..255 and TypeError for a non-iterable; both
    // become one TypeError carrying the original text. Any other error propagates as raised.
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      std::string why = describe_current_exception();
      raise_type_error(std::string(name) + " must be bytes or a sequence of byte values (" + why + ")");
    }
    throw nb::python_error();
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(as_bytes.ptr(), &data, &size) != 0) throw nb::python_error();
  // The data is copied out while as_bytes still holds the bytes object that owns it.
  return trov_journal::Bytes(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
}

trovrun_core::flow::FlowIdentity identity_args(nb::handle entrypoint, nb::handle args_hash, nb::handle explicit_key,
                                               nb::handle code_hash) {
  // The fifth member of the identity is always left unset here.
  return {str_arg(entrypoint, "entrypoint"), str_arg(args_hash, "args_hash"),
          optional_str_arg(explicit_key, "explicit_key"), optional_str_arg(code_hash, "code_hash"), std::nullopt};
}

std::optional<trov_journal::FlowStatus> terminal_status_arg(nb::handle status, const char* method, bool none_ok) {
  if (none_ok && status.is_none()) return std::nullopt;
  std::string text = str_arg(status, "status");
  // The match is exact and case-sensitive: "Completed" is refused.
  if (text == "completed") return trov_journal::FlowStatus::Completed;
  if (text == "failed") return trov_journal::FlowStatus::Failed;
  raise_trov_error(trov_core_api::ErrorCode::E040, std::string(method) + " status must be \"completed\" or \"failed\", got " +
                                        trov_core_api::utf8::quote(text, trov_core_api::utf8::Quoting::Stored));
}

}  // namespace trov_py

/*
 * Carries core TrovError values into Python. register_trov_core_error creates the TrovCoreError
 * type once, stores it in a process-wide pointer and adds it to the module. The other functions
 * build or raise instances of it, so registration has to run before any of them.
 */
#include "errors.h"

#include "gil.h"
#include "py_compat.h"

namespace trov_py {

namespace {
PyObject* g_error_type = nullptr;

constexpr const char* kDoc =
    "Trov core error. Carries the stable `code` (\"TROV-E0NN\") and `message` as "
    "attributes \xE2\x80\x94 the Python mirror of the core's TrovError.";
}  // namespace

void register_trov_core_error(nb::module_& m) {
  // A later registration, for example on another module object, reuses the existing type instead
  // of making a second one.
  if (g_error_type == nullptr) {
    g_error_type = PyErr_NewExceptionWithDoc("trov_core.TrovCoreError", kDoc, PyExc_Exception, nullptr);
    if (g_error_type == nullptr) {
      Py_FatalError("Failed to initialize new exception type.");
    }
  }
  m.attr("TrovCoreError") = nb::borrow(g_error_type);
}

nb::object make_trov_error(const trov_core_api::TrovError& error) {
  std::string display = error.display();
  nb::str text(display.c_str(), display.size());
  // The instance is built by calling the type with the display text through exit_safe, because
  // that call may release and retake the GIL. A failed construction propagates as the Python error
  // it set.
  nb::object exc = nb::steal(exit_safe([&] { return py::call_one(g_error_type, text.ptr()); }));
  if (!exc.is_valid()) throw nb::python_error();
  std::string_view code = trov_core_api::to_string(error.code);
  exc.attr("code") = nb::str(code.data(), code.size());
  exc.attr("message") = nb::str(error.message.c_str(), error.message.size());
  return exc;
}

void raise_trov_error(const trov_core_api::TrovError& error) {
  nb::object exc = make_trov_error(error);
  // The built instance is set as the pending exception, so Python sees the same object that
  // carries the code and message.
  PyErr_SetObject(g_error_type, exc.ptr());
  throw nb::python_error();
}

void raise_trov_error(trov_core_api::ErrorCode code, std::string message) {
  raise_trov_error(trov_core_api::TrovError{code, std::move(message)});
}

void raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw nb::python_error();
}

}  // namespace trov_py

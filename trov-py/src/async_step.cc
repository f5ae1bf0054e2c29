#include "async_step.h"

#include <iterator>

#include "gil.h"

namespace trov_py {

namespace {

struct StepObject {
  PyObject_HEAD
  std::shared_ptr<SteppedCall>* call;  // owned; set at creation, deleted at dealloc
};

PyObject* step_resume_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "resume(kind, value)");
    return nullptr;
  }
  long kind = PyLong_AsLong(args[0]);
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  if (kind < 0 || kind >= static_cast<long>(std::size(kStepKindNames))) {
    PyErr_SetString(PyExc_ValueError, "resume: unknown step kind");
    return nullptr;
  }
  PyObject* value = args[1];
  std::shared_ptr<SteppedCall> call = *reinterpret_cast<StepObject*>(self)->call;
  try {
    return call->step(static_cast<StepKind>(kind), value).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

PyObject* step_close_impl(PyObject* self) {
  std::shared_ptr<SteppedCall> call = *reinterpret_cast<StepObject*>(self)->call;
  try {
    call->close();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Entered from the driver loop's Python code; the step runs Python code of its own
// (reading results, describing exceptions), where a daemon thread may be ended by
// the interpreter's exit.
/// Called by `_AsyncCallStep.resume` (the driver loop, async_driver.py).
PyObject* step_resume(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return exit_safe([&] { return step_resume_impl(self, args, nargs); });
}

/// Called by `_AsyncCallStep.close` (the driver loop, async_driver.py).
PyObject* step_close(PyObject* self, PyObject*) {
  return exit_safe([&] { return step_close_impl(self); });
}

/// Called by the interpreter when a `_AsyncCallStep` is freed.
void step_dealloc(PyObject* self) {
  delete reinterpret_cast<StepObject*>(self)->call;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyMethodDef g_step_methods[] = {
    {"resume", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&step_resume)), METH_FASTCALL,
     nullptr},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&step_close)), METH_NOARGS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_step_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&step_dealloc)},
    {Py_tp_methods, g_step_methods},
    {0, nullptr},
};

PyType_Spec g_step_spec = {"trov_core._AsyncCallStep", sizeof(StepObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_step_slots};

}  // namespace

PyObject* make_step_type() {
  PyObject* type = PyType_FromSpec(&g_step_spec);
  if (type == nullptr) throw nb::python_error();
  return type;
}

nb::object new_step(PyObject* step_type, std::shared_ptr<SteppedCall> call) {
  auto* type = reinterpret_cast<PyTypeObject*>(step_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) throw nb::python_error();
  reinterpret_cast<StepObject*>(obj)->call = new std::shared_ptr<SteppedCall>(std::move(call));
  return nb::steal(obj);
}

}  // namespace trov_py

#include "gil.h"
#include "call_task.h"
#include "py_compat.h"

#include <vector>

namespace trov_py {

namespace {

// What a `_CallTask` adds after asyncio.Task's own fields. Zeroed by the
// allocation (Task's tp_new is PyType_GenericNew).
struct CallTaskExtra {
  Py_ssize_t own_cancels;  // granted cancel requests made from inside the task, not yet taken
};

// The face a factory's task gets.
struct CallAwaitable {
  PyObject_HEAD
  PyObject* task;  // owned; the factory's task running the call
};

// Built once and leaked on purpose: they live as long as the interpreter.
struct Types {
  PyObject* task_type;       // trov_core._CallTask
  PyObject* awaitable_type;  // trov_core._CallAwaitable
  Py_ssize_t extra_offset;   // where CallTaskExtra starts in a _CallTask
  PyObject* base_cancel;     // asyncio.Task.cancel
  PyObject* current_task;    // asyncio.current_task
  PyObject* own_cancels;     // the builtin of own_cancels_function()
  PyObject* kw_loop_context;  // ("loop", "context")
  PyObject* kw_context;       // ("context",)
  PyObject* s_loop;
  PyObject* s_done;
  PyObject* s_result;
  PyObject* s_cancel;
  PyObject* s_await;
  PyObject* s_blocking;
  PyObject* s_get_task_factory;
  PyObject* s_create_task;
};

const Types& types();

CallTaskExtra* extra(PyObject* task) {
  return reinterpret_cast<CallTaskExtra*>(reinterpret_cast<char*>(task) + types().extra_offset);
}

// ---- the coroutine protocol, over the call's task (ours or a factory's) -------

// send(None): yields the task while it is pending (flagged as a future that the
// driving task is to wait on), returns its result once it is done.
PySendResult protocol_send(PyObject* task, PyObject* arg, PyObject** out) {
  *out = nullptr;
  if (arg != Py_None) {
    PyErr_SetString(PyExc_TypeError, "the awaitable of a call takes only None");
    return PYGEN_ERROR;
  }
  const Types& t = types();
  PyObject* done = py::call_method(task, t.s_done);
  if (done == nullptr) return PYGEN_ERROR;
  int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done < 0) return PYGEN_ERROR;
  if (!is_done) {
    if (PyObject_SetAttr(task, t.s_blocking, Py_True) < 0) return PYGEN_ERROR;
    *out = Py_NewRef(task);
    return PYGEN_NEXT;
  }
  *out = py::call_method(task, t.s_result);  // raises what the call raised
  return *out == nullptr ? PYGEN_ERROR : PYGEN_RETURN;
}

PyObject* protocol_send_method(PyObject* task, PyObject* arg) {
  PyObject* out = nullptr;
  switch (protocol_send(task, arg, &out)) {
    case PYGEN_NEXT:
      return out;
    case PYGEN_RETURN: {
      PyObject* stop = py::call_one(PyExc_StopIteration, out);
      Py_DECREF(out);
      if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// Cancels the call's task unless it is done. Through its `cancel`, so that a
// `_CallTask` sees the request.
int cancel_if_pending(PyObject* task) {
  const Types& t = types();
  PyObject* done = py::call_method(task, t.s_done);
  if (done == nullptr) return -1;
  int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done != 0) return is_done < 0 ? -1 : 0;
  PyObject* r = py::call_method(task, t.s_cancel);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// throw(type[, value[, traceback]]) or throw(exception): raises the exception,
// after cancelling the call.
PyObject* protocol_throw(PyObject* task, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  PyObject* exc = nullptr;
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else if (PyExceptionClass_Check(typ)) {
    if (val == Py_None) {
      exc = PyObject_CallNoArgs(typ);
    } else if (PyObject_IsInstance(val, typ) == 1) {
      exc = Py_NewRef(val);
    } else if (PyTuple_Check(val)) {
      exc = PyObject_Call(typ, val, nullptr);
    } else {
      exc = py::call_one(typ, val);
    }
    if (exc == nullptr) return nullptr;
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
  }
  if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
    Py_DECREF(exc);
    return nullptr;
  }
  if (cancel_if_pending(task) < 0) {
    Py_DECREF(exc);
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

PyObject* protocol_close(PyObject* task) {
  if (cancel_if_pending(task) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---- trov_core._CallTask --------------------------------------------------------

/// Called by the interpreter's send protocol (`am_send`) on a `_CallTask`: an `await` of it.
PySendResult call_task_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return protocol_send(self, arg, out);
}

/// Called by `_CallTask.send`.
PyObject* call_task_send(PyObject* self, PyObject* arg) { return protocol_send_method(self, arg); }

/// Called by `_CallTask.throw`.
PyObject* call_task_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return protocol_throw(self, args, nargs);
}

/// Called by `_CallTask.close`.
PyObject* call_task_close(PyObject* self, PyObject*) { return protocol_close(self); }

// Whether the code now running is the task's own (the task is its loop's current
// task). An error counts as no.
bool runs_inside(PyObject* task) {
  const Types& t = types();
  PyObject* loop = PyObject_GetAttr(task, t.s_loop);
  if (loop == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* current = py::call_one(t.current_task, loop);
  Py_DECREF(loop);
  if (current == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool inside = current == task;
  Py_DECREF(current);
  return inside;
}

// cancel(msg=None): asyncio.Task.cancel, counting the granted requests made from
// inside the task.
/// Called by `_CallTask.cancel`.
PyObject* call_task_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Types& t = types();
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  std::vector<PyObject*> stack(static_cast<size_t>(1 + nargs + nkw));
  stack[0] = self;
  for (Py_ssize_t i = 0; i < nargs + nkw; ++i) stack[static_cast<size_t>(1 + i)] = args[i];
  const bool inside = runs_inside(self);
  PyObject* granted = PyObject_Vectorcall(t.base_cancel, stack.data(), static_cast<size_t>(1 + nargs), kwnames);
  if (granted == Py_True && inside) ++extra(self)->own_cancels;
  return granted;
}

PyMethodDef g_call_task_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_task_send)), METH_O,
     "send(None): yields this task while the call runs, raises StopIteration(outcome) once it is done."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_task_throw)), METH_FASTCALL,
     "throw(exc): cancels the call (abandons it) unless it is done, and raises exc."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_task_close)), METH_NOARGS,
     "close(): cancels the call (abandons it) unless it is done."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_task_cancel)),
     METH_FASTCALL | METH_KEYWORDS,
     "cancel(msg=None): as asyncio.Task.cancel. Cancelling abandons the call, unless the request comes\n"
     "from the effect running in this task: that is an error of its attempt."},
    {nullptr, nullptr, 0, nullptr},
};

// No dealloc of our own: a type made from a spec without one gets the one every
// heap subtype gets, which runs Task's finalizer (the "destroyed but pending" and
// "exception never retrieved" reports), then Task's dealloc, and drops the
// instance's reference to this type where Task's dealloc does not.
PyType_Slot g_call_task_slots[] = {
    {Py_tp_methods, g_call_task_methods},
    {Py_am_send, reinterpret_cast<void*>(&call_task_am_send)},
    {Py_tp_doc,
     const_cast<char*>("The task of one execute_async call, also a coroutine: await it, or give it to\n"
                       "create_task or a TaskGroup; cancelling it (or a task made of it) abandons the call.")},
    {0, nullptr},
};

// ---- trov_core._CallAwaitable ------------------------------------------------------

// The task, or null with RuntimeError set once the collector cleared the face
// (code of a collected cycle may still reach it).
PyObject* wrapped(PyObject* self) {
  PyObject* task = reinterpret_cast<CallAwaitable*>(self)->task;
  if (task == nullptr) PyErr_SetString(PyExc_RuntimeError, "trov_core: the call's task is gone");
  return task;
}

/// Called by `_CallAwaitable.__await__`.
PyObject* awaitable_await(PyObject* self) {
  PyObject* task = wrapped(self);
  return task != nullptr ? py::call_method(task, types().s_await) : nullptr;
}

/// Called by the interpreter's send protocol (`am_send`) on a `_CallAwaitable`.
PySendResult awaitable_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  PyObject* task = wrapped(self);
  if (task == nullptr) {
    *out = nullptr;
    return PYGEN_ERROR;
  }
  return protocol_send(task, arg, out);
}

/// Called by `_CallAwaitable.send`.
PyObject* awaitable_send(PyObject* self, PyObject* arg) {
  PyObject* task = wrapped(self);
  return task != nullptr ? protocol_send_method(task, arg) : nullptr;
}

/// Called by `_CallAwaitable.throw`.
PyObject* awaitable_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* task = wrapped(self);
  return task != nullptr ? protocol_throw(task, args, nargs) : nullptr;
}

/// Called by `_CallAwaitable.close`.
PyObject* awaitable_close(PyObject* self, PyObject*) {
  PyObject* task = wrapped(self);
  return task != nullptr ? protocol_close(task) : nullptr;
}

// Attributes of its own (the protocol) first, then the task's: cancel, done,
// result, add_done_callback...
/// Called by attribute lookup on a `_CallAwaitable` (`getattr`).
PyObject* awaitable_getattro(PyObject* self, PyObject* name) {
  PyObject* r = PyObject_GenericGetAttr(self, name);
  if (r != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
  PyErr_Clear();
  PyObject* task = wrapped(self);
  return task != nullptr ? PyObject_GetAttr(task, name) : nullptr;
}

/// Called by the garbage collector (`_CallAwaitable` traverse).
int awaitable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<CallAwaitable*>(self)->task);
  return 0;
}

/// Called by the garbage collector (`_CallAwaitable` clear), and by awaitable_dealloc.
int awaitable_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<CallAwaitable*>(self)->task);
  return 0;
}

/// Called by the interpreter when a `_CallAwaitable` is freed.
void awaitable_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  awaitable_clear(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyMethodDef g_awaitable_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&awaitable_send)), METH_O,
     "send(None): yields the call's task while the call runs, raises StopIteration(outcome) once it is done."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&awaitable_throw)), METH_FASTCALL,
     "throw(exc): cancels the call (abandons it) unless it is done, and raises exc."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&awaitable_close)), METH_NOARGS,
     "close(): cancels the call (abandons it) unless it is done."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_awaitable_slots[] = {
    {Py_tp_methods, g_awaitable_methods},
    {Py_am_await, reinterpret_cast<void*>(&awaitable_await)},
    {Py_am_send, reinterpret_cast<void*>(&awaitable_am_send)},
    {Py_tp_getattro, reinterpret_cast<void*>(&awaitable_getattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(&awaitable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&awaitable_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&awaitable_dealloc)},
    {Py_tp_doc,
     const_cast<char*>("One execute_async call on a loop with a task factory: the factory's task, also a\n"
                       "coroutine. Attributes other than the coroutine protocol are the task's.")},
    {0, nullptr},
};

PyType_Spec g_awaitable_spec = {"trov_core._CallAwaitable", sizeof(CallAwaitable), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                g_awaitable_slots};

// ---- own_cancels ---------------------------------------------------------------

/// Called by `own_cancels` (async_driver.py).
PyObject* own_cancels(PyObject*, PyObject* task) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(task)) != types().task_type) return PyLong_FromLong(0);
  CallTaskExtra* x = extra(task);
  Py_ssize_t n = x->own_cancels;
  x->own_cancels = 0;
  return PyLong_FromSsize_t(n);
}

PyMethodDef g_own_cancels_def = {"own_cancels", &own_cancels, METH_O,
                                 "own_cancels(task): cancel requests made from inside task since the last ask."};

PyObject* intern(const char* s) {
  PyObject* r = PyUnicode_InternFromString(s);
  if (r == nullptr) throw nb::python_error();
  return r;
}

const Types& types() {
  static const Types* slot = nullptr;
  return built_once_under_gil(slot, [] {
    auto* t = new Types();
    nb::object asyncio = nb::module_::import_("asyncio");
    nb::object base = asyncio.attr("Task");
    t->base_cancel = nb::object(base.attr("cancel")).release().ptr();
    t->current_task = nb::object(asyncio.attr("current_task")).release().ptr();

    // The extra field goes after Task's own, wherever this version of Python puts
    // them (a managed dict and weak list live before the object, not in its size).
    Py_ssize_t base_size = nb::cast<Py_ssize_t>(base.attr("__basicsize__"));
    constexpr Py_ssize_t align = alignof(CallTaskExtra);
    t->extra_offset = (base_size + align - 1) / align * align;
    static PyType_Spec spec = {"trov_core._CallTask", static_cast<int>(t->extra_offset + sizeof(CallTaskExtra)),
                               0, Py_TPFLAGS_DEFAULT, g_call_task_slots};
    nb::object bases = nb::make_tuple(base);
    t->task_type = PyType_FromSpecWithBases(&spec, bases.ptr());
    if (t->task_type == nullptr) throw nb::python_error();
    t->awaitable_type = PyType_FromSpec(&g_awaitable_spec);
    if (t->awaitable_type == nullptr) throw nb::python_error();
    t->own_cancels = PyCFunction_New(&g_own_cancels_def, nullptr);
    if (t->own_cancels == nullptr) throw nb::python_error();

    t->kw_loop_context = nb::make_tuple("loop", "context").release().ptr();
    t->kw_context = nb::make_tuple("context").release().ptr();
    t->s_loop = intern("_loop");
    t->s_done = intern("done");
    t->s_result = intern("result");
    t->s_cancel = intern("cancel");
    t->s_await = intern("__await__");
    t->s_blocking = intern("_asyncio_future_blocking");
    t->s_get_task_factory = intern("get_task_factory");
    t->s_create_task = intern("create_task");
    return t;
  });
}

}  // namespace

PyObject* new_call_task(PyObject* loop, PyObject* coro, PyObject* context, PyObject** task_out) {
  const Types& t = types();
  PyObject* factory = py::call_method(loop, t.s_get_task_factory);
  if (factory == nullptr) return nullptr;
  const bool own_type = factory == Py_None;
  Py_DECREF(factory);
  if (own_type) {
    // What the loop's create_task does without a factory (asyncio's and uvloop's).
    PyObject* args[] = {coro, loop, context};
    PyObject* task = PyObject_Vectorcall(t.task_type, args, 1, t.kw_loop_context);
    *task_out = task;
    return task;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(t.awaitable_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* face = alloc(type, 0);
  if (face == nullptr) return nullptr;
  PyObject* args[] = {loop, coro, context};
  PyObject* task = PyObject_VectorcallMethod(t.s_create_task, args, 2, t.kw_context);  // self, coro
  if (task == nullptr) {
    Py_DECREF(face);
    return nullptr;
  }
  reinterpret_cast<CallAwaitable*>(face)->task = task;
  *task_out = task;
  return face;
}

nb::object own_cancels_function() { return nb::borrow(types().own_cancels); }

}  // namespace trov_py

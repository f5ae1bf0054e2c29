#include "gil.h"
#include "loop_watch.h"
#include "py_compat.h"

#include <unordered_map>

namespace trov_py {

// One per loop that runs calls. Held by the loop's timer alone.
struct LoopWatchObject {
  PyObject_HEAD
  void* key;               // the loop's address, its key in watches() even once cleared
  PyObject* loop;          // owned: the timer is re-armed on it
  PyObject* effect_tasks;  // owned dict: id(task) -> (weak reference to task, context)
  WatchedCall calls;       // head of the circular list of pending calls
};

namespace {

// Every live watch by its loop. The watch owns its loop, so a key cannot be
// reused while its watch lives; a watch takes itself out as it goes.
std::unordered_map<void*, LoopWatchObject*>& watches() {
  static auto* map = new std::unordered_map<void*, LoopWatchObject*>();  // leaked on purpose
  return *map;
}

// Saves the error being raised, if any, for the lifetime of the scope: a watch
// may go while one is under way, and runs code of its own.
class SavedError {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  SavedError() : exc_(PyErr_GetRaisedException()) {}
  ~SavedError() { PyErr_SetRaisedException(exc_); }

 private:
  PyObject* exc_;
#else
  SavedError() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~SavedError() { PyErr_Restore(type_, value_, tb_); }

 private:
  PyObject *type_, *value_, *tb_;
#endif
};

// The watch found last: gathered calls ask for the same loop's over and over.
PyObject* g_last_loop = nullptr;
LoopWatchObject* g_last_watch = nullptr;

constexpr double kRearmSeconds = 3600.0;

struct Names {
  PyObject* call_later;
  PyObject* is_closed;
  PyObject* run;
  PyObject* close;
  PyObject* get_coro;
  PyObject* get_loop;
  PyObject* done;
  PyObject* log_destroy_pending;
  PyObject* type;
};

const Names& names();

// Sets the watch's timer on its loop.
bool arm(LoopWatchObject* w) {
  PyObject* delay = PyFloat_FromDouble(kRearmSeconds);
  if (delay == nullptr) return false;
  PyObject* handle = PyObject_CallMethodObjArgs(w->loop, names().call_later, delay,
                                                reinterpret_cast<PyObject*>(w), nullptr);
  Py_DECREF(delay);
  if (handle == nullptr) return false;
  Py_DECREF(handle);  // the loop holds it, and through it this watch
  return true;
}

// Switches the "destroyed but pending" report of `task` off; a task without the
// switch is left as it is.
void quiet(PyObject* task) {
  if (PyObject_SetAttr(task, names().log_destroy_pending, Py_False) < 0) PyErr_Clear();
}

// Closes the coroutine of `task`, which will not run again, in `context`;
// whatever it raises is dropped.
void close_task(PyObject* task, PyObject* context) {
  quiet(task);
  PyObject* coro = py::call_method(task, names().get_coro);
  PyObject* close = coro == nullptr ? nullptr : PyObject_GetAttr(coro, names().close);
  if (close != nullptr) {
    PyObject* r = py::call_method(context, names().run, close);
    Py_XDECREF(r);
  }
  Py_XDECREF(close);
  Py_XDECREF(coro);
  PyErr_Clear();
}

bool loop_is_closed(PyObject* loop) {
  PyObject* r = py::call_method(loop, names().is_closed);
  bool closed = r == Py_True;
  Py_XDECREF(r);
  PyErr_Clear();
  return closed;
}

/// Called by the event loop: `_LoopWatch.__call__` is its timer callback.
// Sets the timer again.
PyObject* watch_call_slot(PyObject* self, PyObject*, PyObject*) {
  if (!arm(reinterpret_cast<LoopWatchObject*>(self))) PyErr_Clear();  // a closed loop: nothing to watch
  Py_RETURN_NONE;
}

/// Called by the garbage collector (`_LoopWatch` traverse).
int watch_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* w = reinterpret_cast<LoopWatchObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(w->loop);
  Py_VISIT(w->effect_tasks);
  return 0;
}

// Makes the watch unreachable from watch_of(): its loop may go before it does.
void forget_watch(LoopWatchObject* w) {
  auto it = watches().find(w->key);
  if (it != watches().end() && it->second == w) watches().erase(it);
  if (g_last_watch == w) {
    g_last_loop = nullptr;
    g_last_watch = nullptr;
  }
}

/// Called by the garbage collector (`_LoopWatch` clear), and by watch_dealloc.
int watch_clear(PyObject* self) {
  auto* w = reinterpret_cast<LoopWatchObject*>(self);
  forget_watch(w);
  Py_CLEAR(w->loop);
  Py_CLEAR(w->effect_tasks);
  return 0;
}

// Takes every call out of the watch and, if its loop is closed, closes their
// tasks and the effect tasks it holds, each in its own context.
void close_pending(LoopWatchObject* w) {
  const bool closed = w->loop != nullptr && loop_is_closed(w->loop);
  // A call is taken out before its driver is closed: the driver's `finally`
  // takes it out again, which is then a no-op.
  while (w->calls.next != &w->calls) {
    WatchedCall* c = w->calls.next;
    unwatch_call(*c);
    if (!closed) continue;
    PyObject* task = Py_NewRef(c->task);
    PyObject* context = Py_NewRef(c->context);
    close_task(task, context);
    Py_DECREF(task);
    Py_DECREF(context);
  }
  if (!closed || w->effect_tasks == nullptr) return;
  PyObject* held = PyDict_Values(w->effect_tasks);
  Py_ssize_t n = held == nullptr ? 0 : PyList_Size(held);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GetItem(held, i);  // borrowed: (weak reference to the task, context)
    PyObject* task = PyObject_CallNoArgs(PyTuple_GetItem(entry, 0));
    if (task != nullptr && task != Py_None) {
      PyObject* done = py::call_method(task, names().done);
      if (done == Py_False) close_task(task, PyTuple_GetItem(entry, 1));
      Py_XDECREF(done);
    }
    Py_XDECREF(task);
    PyErr_Clear();
  }
  Py_XDECREF(held);
  PyErr_Clear();
}

// The loop let go of its timer: it is closing, or being collected. Only a closed
// loop's calls are closed here; a collected loop's go to the collector with it.
/// Called by the interpreter when a `_LoopWatch` is freed.
void watch_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<LoopWatchObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  forget_watch(w);
  {
    SavedError saved;
    close_pending(w);
  }
  watch_clear(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyType_Slot g_watch_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&watch_call_slot)},
    {Py_tp_traverse, reinterpret_cast<void*>(&watch_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&watch_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&watch_dealloc)},
    {Py_tp_doc, const_cast<char*>("Closes the calls still pending on an event loop when the loop closes.")},
    {0, nullptr},
};

PyType_Spec g_watch_spec = {"trov_core._LoopWatch", sizeof(LoopWatchObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            g_watch_slots};

PyObject* intern(const char* s) {
  PyObject* r = PyUnicode_InternFromString(s);
  if (r == nullptr) throw nb::python_error();
  return r;
}

const Names& names() {
  static const Names* slot = nullptr;
  return built_once_under_gil(slot, [] {
    auto* out = new Names();  // leaked on purpose
    out->call_later = intern("call_later");
    out->is_closed = intern("is_closed");
    out->run = intern("run");
    out->close = intern("close");
    out->get_coro = intern("get_coro");
    out->get_loop = intern("get_loop");
    out->done = intern("done");
    out->log_destroy_pending = intern("_log_destroy_pending");
    out->type = PyType_FromSpec(&g_watch_spec);
    if (out->type == nullptr) throw nb::python_error();
    return out;
  });
}

// The watch of `loop`; with `make`, made (and armed) if it has none. Null
// without an error when there is none; null with the error set when it cannot
// be made.
LoopWatchObject* watch_of(PyObject* loop, bool make) {
  if (loop == g_last_loop) return g_last_watch;
  auto it = watches().find(loop);
  LoopWatchObject* w = it == watches().end() ? nullptr : it->second;
  if (w == nullptr && make) {
    auto* type = reinterpret_cast<PyTypeObject*>(names().type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    w = reinterpret_cast<LoopWatchObject*>(alloc(type, 0));
    if (w == nullptr) return nullptr;
    w->key = loop;
    w->loop = Py_NewRef(loop);
    w->effect_tasks = PyDict_New();
    w->calls.prev = w->calls.next = &w->calls;
    if (w->effect_tasks == nullptr || !arm(w)) {
      Py_DECREF(w);
      return nullptr;
    }
    watches()[loop] = w;
    Py_DECREF(w);  // the loop's timer holds it now
  }
  if (w != nullptr) {
    g_last_loop = loop;
    g_last_watch = w;
  }
  return w;
}

PyObject* task_key(PyObject* task) { return PyLong_FromVoidPtr(task); }

/// Called by `hold_effect_task` (async_driver.py).
PyObject* hold_effect_task(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "hold_effect_task(loop, task, context)");
    return nullptr;
  }
  LoopWatchObject* w = watch_of(args[0], true);
  if (w == nullptr) return nullptr;
  quiet(args[1]);  // abandoned already, whatever happens to the loop
  PyObject* ref = PyWeakref_NewRef(args[1], nullptr);
  if (ref == nullptr) return nullptr;
  PyObject* entry = PyTuple_Pack(2, ref, args[2]);
  Py_DECREF(ref);
  PyObject* key = task_key(args[1]);
  int r = entry != nullptr && key != nullptr ? PyDict_SetItem(w->effect_tasks, key, entry) : -1;
  Py_XDECREF(entry);
  Py_XDECREF(key);
  if (r < 0) return nullptr;
  Py_RETURN_NONE;
}

/// Called by `forget_effect_task` (async_driver.py), as an effect task's done callback.
PyObject* forget_effect_task(PyObject*, PyObject* task) {
  PyObject* loop = py::call_method(task, names().get_loop);
  if (loop == nullptr) return nullptr;
  LoopWatchObject* w = watch_of(loop, false);
  Py_DECREF(loop);
  if (w == nullptr) Py_RETURN_NONE;
  PyObject* key = task_key(task);
  if (key == nullptr) return nullptr;
  if (PyDict_DelItem(w->effect_tasks, key) < 0) PyErr_Clear();  // not held
  Py_DECREF(key);
  Py_RETURN_NONE;
}

PyMethodDef g_hold_def = {
    "hold_effect_task",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hold_effect_task)), METH_FASTCALL,
    "hold_effect_task(loop, task, context): closes task's coroutine in context if loop closes first."};
PyMethodDef g_forget_def = {"forget_effect_task", &forget_effect_task, METH_O,
                            "forget_effect_task(task): undoes hold_effect_task (a done callback)."};

}  // namespace

bool watch_call(PyObject* loop, WatchedCall& call) {
  LoopWatchObject* w = watch_of(loop, true);
  if (w == nullptr) return false;
  call.watch = w;
  call.prev = &w->calls;
  call.next = w->calls.next;
  call.next->prev = &call;
  w->calls.next = &call;
  return true;
}

void unwatch_call(WatchedCall& call) {
  if (call.watch == nullptr) return;
  call.prev->next = call.next;
  call.next->prev = call.prev;
  call.prev = call.next = nullptr;
  call.watch = nullptr;
}

nb::object hold_effect_task_function() {
  names();
  return nb::steal(PyCFunction_New(&g_hold_def, nullptr));
}

nb::object forget_effect_task_function() {
  names();
  return nb::steal(PyCFunction_New(&g_forget_def, nullptr));
}

}  // namespace trov_py

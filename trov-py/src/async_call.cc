#include "async_call.h"

#include "convert.h"
#include "effect.h"
#include "errors.h"
#include "guard.h"

namespace trov_py {

using namespace trov_core_api;
using trovrun_core::engine::AttemptOutput;
using trovrun_core::engine::Task;

namespace {

enum TimerKind : long { kSleepTimer = 0, kDeadlineTimer = 1 };

// The Python objects and interned names the driver uses on every call, looked up
// once. Leaked on purpose: they live as long as the interpreter.
struct Api {
  PyObject* get_running_loop;
  PyObject* copy_context;
  PyObject* callback_type;
  PyObject* invalid_state_error;
  PyObject* context_kwnames;  // ("context",)
  PyObject *s_create_future, *s_create_task, *s_add_done_callback, *s_remove_done_callback,
      *s_call_later, *s_cancel, *s_done, *s_result, *s_set_result, *s_set_exception;
  PyObject* kinds[2];
};

const Api& api();

// obj.name(*args) through the vectorcall protocol; a new reference or null.
PyObject* call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                      PyObject* kwnames = nullptr) {
  // One spare slot in front: PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use it.
  PyObject* stack[9];
  stack[1] = obj;
  size_t n = 1;
  for (PyObject* a : args) stack[1 + n++] = a;
  size_t nargs = n - (kwnames ? static_cast<size_t>(PyTuple_Size(kwnames)) : 0);
  return PyObject_VectorcallMethod(name, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

nb::object call_method_checked(nb::handle obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                               PyObject* kwnames = nullptr) {
  nb::object r = nb::steal(call_method(obj.ptr(), name, args, kwnames));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

// Calls a method whose failure must not stop anything (cancelling a task or timer).
void call_method_quietly(nb::handle obj, PyObject* name) {
  PyObject* r = call_method(obj.ptr(), name);
  if (r == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(r);
  }
}

// The attempt result of a finished effect task; needs the GIL. `result()` raises
// the task's exception, or CancelledError when it was cancelled.
AttemptResult read_task_result(nb::handle task) {
  nb::object result = nb::steal(call_method(task.ptr(), api().s_result));
  if (!result.is_valid()) {
    return other_attempt_error("awaiting async effect result failed: " + describe_current_exception());
  }
  return read_effect_result(result);
}

}  // namespace

// The one callable the driver hands to asyncio for a call: the future's and the
// effect task's done-callback (called with the future or task) and every timer's
// callback (called with a timer kind and a wait id). It owns the call. It is not a
// container the garbage collector tracks: with thousands of calls in flight that
// keeps collections cheap.
struct CallbackObject {
  PyObject_HEAD
  std::shared_ptr<AsyncCall>* call;
};

PyObject* async_callback_call(PyObject* self, PyObject* args, PyObject*) {
  auto* owner = reinterpret_cast<CallbackObject*>(self)->call;
  if (owner == nullptr) Py_RETURN_NONE;
  std::shared_ptr<AsyncCall> call = *owner;  // keeps the call alive through the callback
  try {
    Py_ssize_t n = PyTuple_Size(args);
    if (n == 1) {
      call->on_done_object(PyTuple_GetItem(args, 0));
    } else if (n == 2) {
      long kind = PyLong_AsLong(PyTuple_GetItem(args, 0));
      uint64_t id = PyLong_AsUnsignedLongLong(PyTuple_GetItem(args, 1));
      if (PyErr_Occurred()) return nullptr;
      call->on_timer(id, kind == kDeadlineTimer);
    }
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

namespace {

void async_callback_dealloc(PyObject* self) {
  delete reinterpret_cast<CallbackObject*>(self)->call;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyType_Slot g_callback_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&async_callback_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&async_callback_dealloc)},
    {0, nullptr},
};

PyType_Spec g_callback_spec = {"trov_core._AsyncCallCallback", sizeof(CallbackObject), 0,
                               Py_TPFLAGS_DEFAULT, g_callback_slots};

const Api& api() {
  static const Api* a = [] {
    auto* out = new Api();
    out->get_running_loop =
        nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release().ptr();
    out->copy_context =
        nb::object(nb::module_::import_("contextvars").attr("copy_context")).release().ptr();
    out->invalid_state_error =
        nb::object(nb::module_::import_("asyncio").attr("InvalidStateError")).release().ptr();
    out->callback_type = PyType_FromSpec(&g_callback_spec);
    if (out->callback_type == nullptr) throw nb::python_error();
    out->context_kwnames = Py_BuildValue("(s)", "context");
    auto intern = [](const char* s) { return PyUnicode_InternFromString(s); };
    out->s_create_future = intern("create_future");
    out->s_create_task = intern("create_task");
    out->s_add_done_callback = intern("add_done_callback");
    out->s_remove_done_callback = intern("remove_done_callback");
    out->s_call_later = intern("call_later");
    out->s_cancel = intern("cancel");
    out->s_done = intern("done");
    out->s_result = intern("result");
    out->s_set_result = intern("set_result");
    out->s_set_exception = intern("set_exception");
    for (long k = 0; k < 2; ++k) out->kinds[k] = PyLong_FromLong(k);
    return out;
  }();
  return *a;
}

nb::object call0(PyObject* fn) {
  nb::object r = nb::steal(PyObject_CallNoArgs(fn));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

nb::object make_callback(std::shared_ptr<AsyncCall> call) {
  auto* type = reinterpret_cast<PyTypeObject*>(api().callback_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) throw nb::python_error();
  reinterpret_cast<CallbackObject*>(obj)->call = new std::shared_ptr<AsyncCall>(std::move(call));
  return nb::steal(obj);
}

}  // namespace

// Waits for the active-flow lock without blocking the loop: the releasing side
// hands the lock over and schedules the resumption on this call's loop.
class AsyncCall::FlowSlotAwaitable {
 public:
  explicit FlowSlotAwaitable(AsyncCall& call) : call_(call) {}

  bool await_ready() { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    auto waiter = std::make_shared<trovrun_core::flow::FifoLock::AsyncWaiter>();
    std::weak_ptr<AsyncCall> weak = call_.weak_from_this();
    auto lock = call_.active_flow_;
    waiter->wake = [weak, lock] {
      nb::gil_scoped_acquire gil;
      auto call = weak.lock();
      if (!call || call->abandoned_ || !call->loop_.is_valid()) {
        // Nobody is left to use the lock that was just handed over.
        lock->unlock();
        return;
      }
      nb::object cb = nb::cpp_function([weak, lock] {
        auto c = weak.lock();
        if (!c || c->abandoned_) {
          lock->unlock();
          return;
        }
        c->resume_waiting();
      });
      call->loop_.attr("call_soon_threadsafe")(cb);
    };
    if (call_.active_flow_->lock_or_enqueue(waiter)) return false;
    call_.waiting_ = h;
    return true;
  }
  void await_resume() {}

 private:
  AsyncCall& call_;
};

AsyncCall::AsyncCall(std::shared_ptr<trovrun_core::engine::Engine> engine,
                     std::shared_ptr<trovrun_core::engine::EngineClock> clock,
                     std::shared_ptr<trovrun_core::flow::FifoLock> active_flow, Request request)
    : engine_(std::move(engine)),
      clock_(std::move(clock)),
      active_flow_(std::move(active_flow)),
      request_(std::move(request)) {}

AsyncCall::~AsyncCall() {
  // Destroyed with the GIL held (the last owner is a Python callback). The frame
  // goes first: whatever it still holds is given back before the Python objects.
  task_.reset();
}

nb::object AsyncCall::start(std::shared_ptr<trovrun_core::engine::Engine> engine,
                            std::shared_ptr<trovrun_core::engine::EngineClock> clock,
                            std::shared_ptr<trovrun_core::flow::FifoLock> active_flow,
                            Request request, nb::handle effect, bool nested) {
  const Api& a = api();
  nb::object loop = call0(a.get_running_loop);
  auto call = std::make_shared<AsyncCall>(std::move(engine), std::move(clock), std::move(active_flow),
                                          std::move(request));
  call->loop_ = loop;
  call->future_ = call_method_checked(loop, a.s_create_future);
  call->context_ = call0(a.copy_context);
  call->effect_ = nb::borrow(effect);
  // The callback owns the call: registered with the future, it keeps the call
  // alive until it is finished or abandoned.
  call->callback_ = make_callback(call);
  // Callbacks run in the captured context itself, so asyncio need not copy the
  // current one for each registration.
  call_method_checked(call->future_, a.s_add_done_callback, {call->callback_.ptr(), call->context_.ptr()},
                      a.context_kwnames);

  call->task_ = nested ? call->run_nested() : call->run_engine();
  call->task_.on_done(&AsyncCall::finished_trampoline, call.get());
  nb::object future = call->future_;
  {
    nb::gil_scoped_release nogil;
    call->task_.start();
  }
  return future;
}

Task<Outcome> AsyncCall::run_engine() {
  if (active_flow_->flow_open()) {
    // Inside a flow, steps are admitted in arrival order through the active-flow
    // lock; outside one, asynchronous calls never queue on it (a loop thread that
    // blocks in a synchronous call behind its own coroutine would deadlock).
    co_await FlowSlotAwaitable(*this);
    struct Release {
      trovrun_core::flow::FifoLock& lock;
      ~Release() { lock.unlock(); }
    } release{*active_flow_};
    co_return co_await engine_->execute(std::move(request_), *this);
  }
  co_return co_await engine_->execute(std::move(request_), *this);
}

Task<Outcome> AsyncCall::run_nested() {
  AttemptOutput out = co_await trovrun_core::engine::attempt(*this, 1, std::nullopt);
  co_return single_attempt_outcome(std::move(out.result));
}

void AsyncCall::finished_trampoline(void* self) { static_cast<AsyncCall*>(self)->finish(); }

void AsyncCall::finish() {
  nb::gil_scoped_acquire gil;
  if (abandoned_ || finished_) return;
  finished_ = true;
  const Api& a = api();
  nb::object future = future_;
  try {
    Outcome outcome = task_.take();
    // Withdraw our own callback first: completing the future schedules every
    // callback still registered.
    call_method_checked(future, a.s_remove_done_callback, {callback_.ptr()});
    auto dict = outcome_to_dict(outcome);
    nb::object completed;
    if (dict) {
      completed = nb::steal(call_method(future.ptr(), a.s_set_result, {dict->ptr()}));
    } else {
      nb::object exc = make_trov_error(TrovError{ErrorCode::E040, "outcome not encodable: " + dict.error()});
      completed = nb::steal(call_method(future.ptr(), a.s_set_exception, {exc.ptr()}));
    }
    // A future the caller has cancelled meanwhile refuses the result; nobody
    // waits for it any more.
    if (!completed.is_valid()) {
      if (!PyErr_ExceptionMatches(a.invalid_state_error)) throw nb::python_error();
      PyErr_Clear();
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("trov_core execute_async completion");
  }
  release_python_refs();
}

void AsyncCall::on_future_done() {
  if (finished_ || abandoned_) return;
  // The caller cancelled (or otherwise completed) the future before the call
  // finished: abandon it.
  abandoned_ = true;
  ++wait_id_;
  if (effect_task_.is_valid()) call_method_quietly(effect_task_, api().s_cancel);
  if (timer_.is_valid()) call_method_quietly(timer_, api().s_cancel);
  task_.reset();
  release_python_refs();
}

void AsyncCall::release_python_refs() {
  effect_task_ = nb::object();
  timer_ = nb::object();
  effect_ = nb::object();
  context_ = nb::object();
  future_ = nb::object();
  loop_ = nb::object();
  callback_ = nb::object();  // may drop the last owner: must stay last
}

void AsyncCall::resume_waiting() {
  std::coroutine_handle<> h = std::exchange(waiting_, {});
  if (!h) return;
  auto keep = shared_from_this();
  {
    nb::gil_scoped_release nogil;
    h.resume();
  }
}

nb::object AsyncCall::call_later(uint64_t ms, long kind, uint64_t id) {
  const Api& a = api();
  nb::object delay = nb::steal(PyFloat_FromDouble(static_cast<double>(ms) / 1000.0));
  nb::object id_obj = nb::steal(PyLong_FromUnsignedLongLong(id));
  return call_method_checked(loop_, a.s_call_later,
                             {delay.ptr(), callback_.ptr(), a.kinds[kind], id_obj.ptr(), context_.ptr()},
                             a.context_kwnames);
}

void AsyncCall::on_done_object(nb::handle obj) {
  if (future_.is_valid() && obj.is(future_)) {
    on_future_done();
  } else if (effect_task_.is_valid() && obj.is(effect_task_)) {
    on_effect_done(obj);
  }
  // Anything else is a task this call stopped waiting for (a deadline passed).
}

bool AsyncCall::sleep_ready(uint64_t ms) {
  if (ms == 0) return true;
  if (clock_->is_paused()) {
    // A paused handle runs waits in virtual time: the wait is over at once.
    clock_->advance(ms);
    return true;
  }
  return false;
}

bool AsyncCall::sleep_suspend(uint64_t ms, std::coroutine_handle<> h) {
  nb::gil_scoped_acquire gil;
  uint64_t id = ++wait_id_;
  waiting_ = h;
  try {
    timer_ = call_later(ms, kSleepTimer, id);
  } catch (nb::python_error& e) {
    // The loop refuses timers only when it is closing; nobody can await the
    // outcome any more, so the call simply stays suspended until abandoned.
    e.discard_as_unraisable("trov_core execute_async wait");
  }
  return true;
}

bool AsyncCall::attempt_suspend(uint32_t n, std::optional<uint64_t> timeout_ms, AttemptOutput& out,
                                std::coroutine_handle<> h) {
  nb::gil_scoped_acquire gil;
  out.timed_out = false;
  nb::object arg = nb::steal(PyLong_FromUnsignedLong(n));
  nb::object awaitable = nb::steal(PyObject_CallOneArg(effect_.ptr(), arg.ptr()));
  if (!awaitable.is_valid()) {
    out.result = other_attempt_error("async effect callback raised: " + describe_current_exception());
    return false;
  }
  const Api& a = api();
  nb::object task;
  try {
    nb::object wrapped = guarded_awaitable(awaitable);
    task = nb::steal(call_method(loop_.ptr(), a.s_create_task, {wrapped.ptr(), context_.ptr()},
                                 a.context_kwnames));
    if (!task.is_valid()) throw nb::python_error();
  } catch (nb::python_error& e) {
    e.restore();
    out.result = other_attempt_error("async effect callback raised: " + describe_current_exception());
    return false;
  }
  try {
    // With an eager task factory the effect may be finished already.
    if (call_method_checked(task, a.s_done).ptr() == Py_True) {
      out.result = read_task_result(task);
      return false;
    }
    uint64_t id = ++wait_id_;
    call_method_checked(task, a.s_add_done_callback, {callback_.ptr(), context_.ptr()}, a.context_kwnames);
    if (timeout_ms) timer_ = call_later(*timeout_ms, kDeadlineTimer, id);
    waiting_ = h;
    attempt_out_ = &out;
    attempt_timeout_ms_ = timeout_ms;
    effect_task_ = task;
  } catch (nb::python_error& e) {
    e.restore();
    out.result = other_attempt_error("awaiting async effect result failed: " + describe_current_exception());
    call_method_quietly(task, a.s_cancel);
    return false;
  }
  return true;
}

void AsyncCall::on_effect_done(nb::handle task) {
  if (abandoned_ || attempt_out_ == nullptr) return;
  if (timer_.is_valid()) {
    call_method_quietly(timer_, api().s_cancel);
    timer_ = nb::object();
  }
  effect_task_ = nb::object();
  attempt_out_->result = read_task_result(task);
  attempt_out_ = nullptr;
  resume_waiting();
}

void AsyncCall::on_timer(uint64_t id, bool deadline) {
  if (abandoned_ || id != wait_id_) return;
  timer_ = nb::object();
  if (deadline && attempt_out_ != nullptr) {
    // The deadline passed first: stop waiting for the effect and abandon its task.
    ++wait_id_;
    if (effect_task_.is_valid()) {
      call_method_quietly(effect_task_, api().s_cancel);
      effect_task_ = nb::object();
    }
    attempt_out_->result = AttemptError{ErrorClass::Timeout, std::nullopt, std::nullopt,
                                        "no response within " + std::to_string(*attempt_timeout_ms_) + "ms",
                                        std::nullopt};
    attempt_out_->timed_out = true;
    attempt_out_ = nullptr;
  }
  resume_waiting();
}

}  // namespace trov_py

#include "async_call.h"

#include "call_task.h"
#include "convert.h"
#include "effect.h"
#include "errors.h"
#include "gil.h"
#include "guard.h"
#include "loop_watch.h"
#include "trovrun_core/flow/call.h"

namespace trov_py {

using namespace trov_core_api;
using trovrun_core::engine::AttemptOutput;
using trovrun_core::engine::RootTask;
using trovrun_core::engine::Task;

namespace {

// The loop each call's task runs. Kept apart from the guard module, whose source
// is fixed.
constexpr const char* kDriverSource = R"PY(from asyncio import FIRST_COMPLETED, CancelledError, current_task, sleep, wait
from contextvars import copy_context


async def drive(step, effect, guarded, loop, context):
    # context: the one this task runs in, for the loop's watch (loop_watch.h).
    me = current_task(loop)
    try:
        op = step.resume(0, None)
        while True:
            kind = type(op)
            if kind is dict:
                return op
            if kind is int or kind is tuple:
                if kind is int:
                    n, limit = op, None
                else:
                    n, limit = op
                try:
                    awaitable = guarded(effect(n))
                except Exception as exc:
                    op = step.resume(1, exc)
                    continue
                try:
                    if limit is None:
                        result = await awaitable
                    else:
                        # With a deadline the effect gets a task of its own, so that
                        # the call stops waiting for it at the deadline whatever it
                        # does with the cancellation it is then sent.
                        effect_context = copy_context()
                        inner = loop.create_task(awaitable, context=effect_context)
                        try:
                            if type(limit) is float:
                                await wait((inner,), timeout=limit)
                            else:  # a virtual deadline: a future
                                await wait((inner, limit), return_when=FIRST_COMPLETED)
                        except BaseException:
                            if current_task(loop) is me:
                                let_go(loop, inner, effect_context)
                            else:
                                # Closed without its task: the loop closed with the
                                # call pending (loop_watch.h). Close the effect in
                                # the context it ran in, where its guard set its mark;
                                # its task, never to run again, goes without a report.
                                inner._log_destroy_pending = False
                                try:
                                    effect_context.run(awaitable.close)
                                except Exception:
                                    pass
                            raise
                        if not inner.done():
                            let_go(loop, inner, effect_context)
                            op = step.resume(3, None)
                            continue
                        result = inner.result()
                except CancelledError as exc:
                    if current_task(loop) is not me or owner_cancelled(me):
                        raise
                    op = step.resume(2, exc)
                except Exception as exc:
                    # Not stepped by its own task: the coroutine is being closed
                    # (the task was collected, or its loop closed), and what failed
                    # is the effect's unwinding. The call is abandoned, not retried.
                    if current_task(loop) is not me:
                        return None
                    op = step.resume(2, exc)
                else:
                    own = own_cancels(me)
                    if own:
                        # The effect asked to cancel its own task and returned: a
                        # request it did not wait for would land on the next wait
                        # of the call. Take it here, where it is the effect's.
                        try:
                            await sleep(0)
                        except CancelledError as exc:
                            if owner_cancelled(me, own):
                                raise
                            op = step.resume(2, exc)
                            continue
                        owner_cancelled(me, own)
                    op = step.resume(0, result)
            elif kind is float:
                await sleep(op)
                op = step.resume(0, None)
            else:
                await op
                op = step.resume(0, None)
    finally:
        step.close()


def owner_cancelled(me, own=0):
    # Whether the call's owner asked to cancel its task: takes back the requests
    # the effect made of its own task (own_cancels, call_task.h); any left are the
    # owner's. Without a deadline the effect runs in the call's task, where
    # asyncio.current_task().cancel() is such a request; with one, in a task of
    # its own. Either way its own cancellation is an error of its attempt.
    for _ in range(own + own_cancels(me)):
        me.uncancel()
    return me.cancelling() > 0


def let_go(loop, task, context):
    # The call stops waiting for the effect's own task, which may run on (it may
    # ignore the cancellation sent here): the loop's watch closes it, quietly, if
    # the loop closes first.
    task.cancel()
    hold_effect_task(loop, task, context)
    task.add_done_callback(forget_effect_task)


def resolve(future):
    if not future.done():
        future.set_result(None)
)PY";

// The Python objects the driver uses on every call, looked up once. Leaked on
// purpose: they live as long as the interpreter.
struct Api {
  PyObject* get_running_loop;
  PyObject* copy_context;
  PyObject* drive;
  PyObject* resolve;
  PyObject* guarded;
  PyObject* step_type;
  PyObject* s_create_future;
  PyObject* s_call_soon_threadsafe;
};

const Api& api();

// The Python face of one call: `step.resume(kind, value)` and `step.close()`. It owns the
// call. Not tracked by the garbage collector (it refers to no Python object).
struct StepObject {
  PyObject_HEAD
  std::shared_ptr<AsyncCall>* call;
};

PyObject* step_resume_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "resume(kind, value)");
    return nullptr;
  }
  long kind = PyLong_AsLong(args[0]);
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  PyObject* value = args[1];
  std::shared_ptr<AsyncCall> call = *reinterpret_cast<StepObject*>(self)->call;
  try {
    return call->step(kind, value).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

PyObject* step_close_impl(PyObject* self) {
  std::shared_ptr<AsyncCall> call = *reinterpret_cast<StepObject*>(self)->call;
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
PyObject* step_resume(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return exit_safe([&] { return step_resume_impl(self, args, nargs); });
}

PyObject* step_close(PyObject* self, PyObject*) {
  return exit_safe([&] { return step_close_impl(self); });
}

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

const Api& api() {
  static const Api* a = [] {
    auto* out = new Api();
    out->get_running_loop =
        nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release().ptr();
    nb::object builtins = nb::module_::import_("builtins");
    nb::object code = builtins.attr("compile")(kDriverSource, "_trov_async_driver.py", "exec");
    nb::object module = nb::module_::import_("types").attr("ModuleType")("_trov_async_driver");
    module.attr("own_cancels") = own_cancels_function();
    module.attr("hold_effect_task") = hold_effect_task_function();
    module.attr("forget_effect_task") = forget_effect_task_function();
    builtins.attr("exec")(code, module.attr("__dict__"));
    out->drive = nb::object(module.attr("drive")).release().ptr();
    out->copy_context = nb::object(nb::module_::import_("contextvars").attr("copy_context")).release().ptr();
    out->resolve = nb::object(module.attr("resolve")).release().ptr();
    out->guarded = nb::object(guard_module().attr("_trov_guarded")).release().ptr();
    out->step_type = PyType_FromSpec(&g_step_spec);
    if (out->step_type == nullptr) throw nb::python_error();
    out->s_create_future = PyUnicode_InternFromString("create_future");
    out->s_call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
    module.release();
    return out;
  }();
  return *a;
}

nb::object new_step(std::shared_ptr<AsyncCall> call) {
  auto* type = reinterpret_cast<PyTypeObject*>(api().step_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) throw nb::python_error();
  reinterpret_cast<StepObject*>(obj)->call = new std::shared_ptr<AsyncCall>(std::move(call));
  return nb::steal(obj);
}

// Raises the RuntimeError of a step or close made from inside a step.
[[noreturn]] void refuse_reentry() {
  PyErr_SetString(PyExc_RuntimeError,
                  "trov_core: the call is being stepped; code that its step runs cannot step or close it");
  throw nb::python_error();
}

// "{TypeName}: {text}" of an exception object.
std::string describe_exception(nb::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  return describe_current_exception();
}

}  // namespace

// Wakes a call waiting on its loop: completes the wait's future through
// call_soon_threadsafe, from whichever thread says go. Holds the loop and the
// future; the waking side may drop it on any thread, so they are released under
// the GIL, whoever drops them.
class AsyncCall::LoopWaker final : public trovrun_core::engine::Waker {
 public:
  LoopWaker(nb::object loop, nb::object future) : loop_(std::move(loop)), future_(std::move(future)) {}
  ~LoopWaker() override {
    GilAcquire gil;
    loop_.reset();
    future_.reset();
  }

  bool wake() noexcept override {
    GilAcquire gil;
    PyObject* r = exit_safe([&] {
      return PyObject_CallMethodObjArgs(loop_.ptr(), api().s_call_soon_threadsafe, api().resolve,
                                        future_.ptr(), nullptr);
    });
    if (r == nullptr) {
      // The loop is closed (RuntimeError): it will never resume the call, so the
      // waking side takes back what it handed over.
      PyErr_Clear();
      return false;
    }
    Py_DECREF(r);
    return true;
  }

  const nb::object& future() const { return future_; }

 private:
  nb::object loop_;
  nb::object future_;
};

AsyncCall::AsyncCall(std::shared_ptr<trovrun_core::engine::Engine> engine,
                     std::shared_ptr<trovrun_core::engine::EngineClock> clock,
                     std::shared_ptr<trovrun_core::flow::FlowSlot> active_flow, Request request,
                     bool nested, nb::object loop)
    : engine_(std::move(engine)),
      clock_(std::move(clock)),
      active_flow_(std::move(active_flow)),
      request_(std::move(request)),
      loop_(std::move(loop)) {
  task_ = RootTask<Outcome>(nested ? run_nested() : run_engine(), &AsyncCall::finished_trampoline, this);
}

AsyncCall::~AsyncCall() {
  // Destroyed with the GIL held (the last owner is the step object). The frame
  // goes first: whatever it still holds is given back before anything else.
  unwatch_call(watched_);
  task_.reset();
}

nb::object AsyncCall::start(std::shared_ptr<trovrun_core::engine::Engine> engine,
                            std::shared_ptr<trovrun_core::engine::EngineClock> clock,
                            std::shared_ptr<trovrun_core::flow::FlowSlot> active_flow,
                            Request request, nb::handle effect, bool nested) {
  const Api& a = api();
  nb::object loop = nb::steal(exit_safe([&] { return PyObject_CallNoArgs(a.get_running_loop); }));
  if (!loop.is_valid()) throw nb::python_error();
  auto call = std::make_shared<AsyncCall>(std::move(engine), std::move(clock), std::move(active_flow),
                                          std::move(request), nested, loop);
  AsyncCall& watched = *call;
  nb::object step = new_step(std::move(call));
  // The task runs in a copy of the caller's context, and so do attempts. The
  // driver loop keeps it to close the call in it if the loop closes first.
  nb::object context = nb::steal(PyObject_CallNoArgs(a.copy_context));
  if (!context.is_valid()) throw nb::python_error();
  PyObject* args[] = {step.ptr(), effect.ptr(), a.guarded, loop.ptr(), context.ptr()};
  nb::object coro = nb::steal(PyObject_Vectorcall(a.drive, args, 5, nullptr));
  if (!coro.is_valid()) throw nb::python_error();
  PyObject* runner = nullptr;
  nb::object task = nb::steal(
      exit_safe([&] { return new_call_task(loop.ptr(), coro.ptr(), context.ptr(), &runner); }));
  if (!task.is_valid()) {
    // Take the error first: closing the coroutine sets and clears an exception of
    // its own, which would leave nothing to raise.
    nb::python_error error;
    coro.attr("close")();
    throw error;
  }
  // The task holds the driver, which holds the step: the call (and its entry)
  // goes before the task and the context it holds. A call its loop's watch
  // cannot take (out of memory) is left to the collector, as any task is.
  watched.watched_.task = runner;
  watched.watched_.context = context.ptr();
  if (!watch_call(loop.ptr(), watched.watched_)) PyErr_Clear();
  return task;
}

Task<Outcome> AsyncCall::run_engine() {
  // While a flow is open the call admits itself to the active-flow slot, in arrival
  // order; outside one it never queues on it.
  co_return co_await trovrun_core::flow::run_call(*active_flow_, *engine_, std::move(request_), *this);
}

Task<Outcome> AsyncCall::run_nested() {
  AttemptOutput out = co_await trovrun_core::engine::attempt(*this, 1, std::nullopt);
  co_return single_attempt_outcome(std::move(out.result));
}

void AsyncCall::finished_trampoline(void* self) { static_cast<AsyncCall*>(self)->finished_ = true; }

nb::object AsyncCall::step(long kind, nb::handle value) {
  if (stepping_) refuse_reentry();
  if (finished_ || abandoned_) throw std::logic_error("trov_core: step of a finished call");
  struct Stepping {
    bool& flag;
    explicit Stepping(bool& f) : flag(f) { flag = true; }
    ~Stepping() { flag = false; }
  } stepping{stepping_};
  std::coroutine_handle<> resume;
  if (!started_) {
    started_ = true;
  } else {
    if (pending_ == Pending::Attempt && attempt_out_ != nullptr) {
      AttemptOutput& out = *attempt_out_;
      out.timed_out = false;
      switch (kind) {
        case kResumed:
          out.result = read_effect_result(value, out.want_json);
          break;
        case kEffectRaised:
          out.result = other_attempt_error("async effect callback raised: " + describe_exception(value));
          break;
        case kDeadline:
          out.result = deadline_attempt_error(*attempt_timeout_ms_);
          out.timed_out = true;
          break;
        default:
          out.result = other_attempt_error("awaiting async effect result failed: " + describe_exception(value));
          break;
      }
      attempt_out_ = nullptr;
    }
    if (pending_ == Pending::Wake) waker_.reset();
    virtual_wait_.cancel();  // the deadline, when the effect answered first
    pending_ = Pending::None;
    resume = std::exchange(waiting_, {});
  }
  {
    GilRelease nogil;
    if (resume) {
      resume.resume();
    } else {
      task_.start();
    }
  }
  if (finished_) {
    Outcome outcome = task_.take();
    task_.reset();
    return outcome_dict_or_raise(outcome);
  }
  switch (pending_) {
    case Pending::Sleep:
      if (clock_->is_paused()) {
        nb::object timer = virtual_wait_.start(clock_, loop_, wait_until_);
        if (!timer.is_none()) return timer;
        sleep_ms_ = 0;  // the clock got there first
      }
      return nb::steal(PyFloat_FromDouble(static_cast<double>(sleep_ms_) / 1000.0));
    case Pending::Attempt:
      if (attempt_timeout_ms_) {
        if (clock_->is_paused()) {
          nb::object deadline = virtual_wait_.start(clock_, loop_, wait_until_);
          // Passed already: as a deadline of zero on the real clock.
          if (!deadline.is_none()) return nb::make_tuple(attempt_n_, deadline);
          return nb::make_tuple(attempt_n_, 0.0);
        }
        return nb::make_tuple(attempt_n_, static_cast<double>(*attempt_timeout_ms_) / 1000.0);
      }
      return nb::steal(PyLong_FromUnsignedLong(attempt_n_));
    case Pending::Wake:
      return waker_->future();
    case Pending::None:
      break;
  }
  throw std::logic_error("trov_core: the call stopped without waiting for anything");
}

void AsyncCall::close() {
  if (stepping_) refuse_reentry();
  unwatch_call(watched_);
  if (finished_ || abandoned_) return;
  abandoned_ = true;
  pending_ = Pending::None;
  attempt_out_ = nullptr;
  waiting_ = {};
  virtual_wait_.cancel();
  // Destroying the frame gives back what the chain held or withdraws what it
  // waited for (the flow slot included).
  task_.reset();
  waker_.reset();
}

bool AsyncCall::sleep_ready(uint64_t ms) { return ms == 0; }

bool AsyncCall::sleep_suspend(uint64_t ms, std::coroutine_handle<> h) {
  pending_ = Pending::Sleep;
  sleep_ms_ = ms;
  // A paused handle's wait is a timer at this virtual instant (step() registers
  // it): concurrent waits overlap instead of moving the clock one after another.
  if (clock_->is_paused()) wait_until_ = trovrun_core::engine::saturating_add(clock_->now_ms(), ms);
  waiting_ = h;
  return true;
}

std::shared_ptr<trovrun_core::engine::Waker> AsyncCall::waker() {
  // Runs in the chain, without the GIL.
  GilAcquire gil;
  nb::object future = nb::steal(
      exit_safe([&] { return PyObject_CallMethodNoArgs(loop_.ptr(), api().s_create_future); }));
  if (!future.is_valid()) throw nb::python_error();
  waker_ = std::make_shared<LoopWaker>(loop_, std::move(future));
  return waker_;
}

bool AsyncCall::wait_suspend(trovrun_core::engine::WakeWait& w, std::coroutine_handle<> h) {
  if (w.ready()) return false;
  pending_ = Pending::Wake;
  waiting_ = h;
  return true;
}

bool AsyncCall::attempt_suspend(uint32_t n, std::optional<uint64_t> timeout_ms, AttemptOutput& out,
                                std::coroutine_handle<> h) {
  pending_ = Pending::Attempt;
  attempt_n_ = n;
  attempt_timeout_ms_ = timeout_ms;
  if (timeout_ms && clock_->is_paused()) {
    wait_until_ = trovrun_core::engine::saturating_add(clock_->now_ms(), *timeout_ms);
  }
  attempt_out_ = &out;
  waiting_ = h;
  return true;
}

}  // namespace trov_py

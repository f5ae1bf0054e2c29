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

// asyncio entry points looked up once.
struct Asyncio {
  PyObject* get_running_loop;
  PyObject* copy_context;
};

const Asyncio& asyncio_api() {
  static const Asyncio* a = [] {
    auto* out = new Asyncio();
    out->get_running_loop =
        nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release().ptr();
    out->copy_context =
        nb::object(nb::module_::import_("contextvars").attr("copy_context")).release().ptr();
    return out;
  }();
  return *a;
}

nb::object call0(PyObject* fn) {
  nb::object r = nb::steal(PyObject_CallNoArgs(fn));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

// The attempt result of a finished effect task; needs the GIL.
AttemptResult read_task_result(nb::handle task) {
  const std::string prefix = "awaiting async effect result failed: ";
  nb::object cancelled = nb::steal(PyObject_CallMethod(task.ptr(), "cancelled", nullptr));
  if (cancelled.is_valid() && cancelled.ptr() == Py_True) {
    return other_attempt_error(prefix + "CancelledError: ");
  }
  PyErr_Clear();
  nb::object exc = nb::steal(PyObject_CallMethod(task.ptr(), "exception", nullptr));
  if (!exc.is_valid()) return other_attempt_error(prefix + describe_current_exception());
  if (!exc.is_none()) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    return other_attempt_error(prefix + describe_current_exception());
  }
  nb::object result = nb::steal(PyObject_CallMethod(task.ptr(), "result", nullptr));
  if (!result.is_valid()) return other_attempt_error(prefix + describe_current_exception());
  return read_effect_result(result);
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
  nb::object loop = call0(asyncio_api().get_running_loop);
  auto call = std::make_shared<AsyncCall>(std::move(engine), std::move(clock), std::move(active_flow),
                                          std::move(request));
  call->loop_ = loop;
  call->future_ = loop.attr("create_future")();
  call->context_ = call0(asyncio_api().copy_context);
  call->effect_ = nb::borrow(effect);
  std::weak_ptr<AsyncCall> weak = call;
  // The future's callback owns the call: it keeps it alive until the call is
  // finished or abandoned.
  call->future_callback_ = nb::cpp_function([call](nb::handle) { call->on_future_done(); });
  call->future_.attr("add_done_callback")(call->future_callback_);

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
    co_return co_await engine_->execute(request_, *this);
  }
  co_return co_await engine_->execute(request_, *this);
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
  nb::object future = future_;
  try {
    Outcome outcome = task_.take();
    nb::object done = future.attr("done")();
    if (done.ptr() != Py_True) {
      auto dict = outcome_to_dict(outcome);
      if (dict) {
        future.attr("set_result")(*dict);
      } else {
        future.attr("set_exception")(
            make_trov_error(TrovError{ErrorCode::E040, "outcome not encodable: " + dict.error()}));
      }
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("trov_core execute_async completion");
  }
  future.attr("remove_done_callback")(future_callback_);
  release_python_refs();
}

void AsyncCall::on_future_done() {
  if (finished_ || abandoned_) return;
  // The caller cancelled (or otherwise completed) the future before the call
  // finished: abandon it.
  abandoned_ = true;
  ++wait_id_;
  if (effect_task_.is_valid()) effect_task_.attr("cancel")();
  if (timer_.is_valid()) timer_.attr("cancel")();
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
  future_callback_ = nb::object();  // may drop the last owner: must stay last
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

nb::object AsyncCall::make_callback(uint64_t id, bool deadline) {
  auto self = shared_from_this();
  if (deadline) return nb::cpp_function([self, id] { self->on_timer(id, true); });
  return nb::cpp_function([self, id] { self->on_timer(id, false); });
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
  timer_ = loop_.attr("call_later")(static_cast<double>(ms) / 1000.0, make_callback(id, false));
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
  nb::object task;
  try {
    nb::object wrapped = guarded_awaitable(awaitable);
    nb::dict kwargs;
    kwargs["context"] = context_;
    task = loop_.attr("create_task")(wrapped, **kwargs);
  } catch (nb::python_error& e) {
    e.restore();
    out.result = other_attempt_error("async effect callback raised: " + describe_current_exception());
    return false;
  }
  // With an eager task factory the effect may be finished already.
  if (task.attr("done")().ptr() == Py_True) {
    out.result = read_task_result(task);
    return false;
  }
  uint64_t id = ++wait_id_;
  waiting_ = h;
  attempt_out_ = &out;
  attempt_timeout_ms_ = timeout_ms;
  effect_task_ = task;
  auto self = shared_from_this();
  task.attr("add_done_callback")(nb::cpp_function([self, id](nb::handle t) { self->on_effect_done(id, t); }));
  if (timeout_ms) {
    timer_ = loop_.attr("call_later")(static_cast<double>(*timeout_ms) / 1000.0, make_callback(id, true));
  }
  return true;
}

void AsyncCall::on_effect_done(uint64_t id, nb::handle task) {
  if (abandoned_ || id != wait_id_ || attempt_out_ == nullptr) return;
  if (timer_.is_valid()) {
    timer_.attr("cancel")();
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
      effect_task_.attr("cancel")();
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

#include "async_call.h"

#include <cassert>
#include "py_compat.h"

#include "async_driver.h"
#include "async_step.h"

#include "call_task.h"
#include "convert.h"
#include "effect.h"
#include "errors.h"
#include "gil.h"
#include "guard.h"
#include "loop_watch.h"
#include "outcome_dict.h"
#include "trov_core_api/misuse.h"
#include "trovrun_core/flow/call.h"

namespace trov_py {

using namespace trov_core_api;
using trovrun_core::engine::AttemptOutput;
using trovrun_core::engine::RootTask;
using trovrun_core::engine::Task;

namespace {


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
      return PyObject_CallMethodObjArgs(loop_.ptr(), driver_api().s_call_soon_threadsafe, driver_api().resolve,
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
                     std::optional<std::string> idempotency_key, bool nested, bool frameless, nb::object loop)
    : engine_(std::move(engine)),
      clock_(std::move(clock)),
      active_flow_(std::move(active_flow)),
      request_(std::move(request)),
      idempotency_key_(std::move(idempotency_key)),
      loop_(std::move(loop)),
      nested_(nested),
      frameless_(frameless) {}

AsyncCall::~AsyncCall() {
  // Destroyed with the GIL held (the last owner is the step object). The frame
  // goes first, then the record it runs on: whatever they still hold is given back
  // before anything else.
  unwatch_call(watched_);
  task_.reset();
  run_.reset();
}

nb::object AsyncCall::start(std::shared_ptr<trovrun_core::engine::Engine> engine,
                            std::shared_ptr<trovrun_core::engine::EngineClock> clock,
                            std::shared_ptr<trovrun_core::flow::FlowSlot> active_flow,
                            Request request, std::optional<std::string> idempotency_key,
                            nb::handle effect, bool nested, bool frameless) {
  const DriverApi& a = driver_api();
  nb::object loop = nb::steal(exit_safe([&] { return PyObject_CallNoArgs(a.get_running_loop); }));
  if (!loop.is_valid()) throw nb::python_error();
  auto call = std::make_shared<AsyncCall>(std::move(engine), std::move(clock), std::move(active_flow),
                                          std::move(request), std::move(idempotency_key), nested, frameless, loop);
  AsyncCall& watched = *call;
  nb::object step = new_step(a.step_type, std::move(call));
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
  co_return co_await trovrun_core::flow::run_call(*active_flow_, *engine_, std::move(request_), *this,
                                                  std::move(idempotency_key_), report_);
}

Task<Outcome> AsyncCall::run_nested() {
  AttemptOutput out = co_await trovrun_core::engine::attempt(*this, 1, std::nullopt);
  co_return single_attempt_outcome(std::move(out.result));
}

void AsyncCall::finished_trampoline(void* self) {
  auto* call = static_cast<AsyncCall*>(self);
  assert(call->phase_ == Phase::Running);
  call->phase_ = Phase::Finished;
}

void AsyncCall::start_chain() {
  if (nested_ || !frameless_ || active_flow_->flow_open()) {
    task_ = RootTask<Outcome>(nested_ ? run_nested() : run_engine(), &AsyncCall::finished_trampoline, this);
    task_.start();
    return;
  }
  run_.emplace(*engine_, std::move(request_), *this);
  advance_run();
}

void AsyncCall::advance_run() {
  if (engine_->advance(*run_)) {
    assert(phase_ == Phase::Running);
    phase_ = Phase::Finished;
    return;
  }
  if (run_->awaits_attempt()) {
    // Asked for as the coroutine would ask, with no coroutine to resume: the next
    // step hands the answer to the record.
    attempt_suspend(run_->attempt_number(), run_->attempt_timeout_ms(), run_->attempt_output(), {});
    return;
  }
  task_ = RootTask<Outcome>(engine_->continue_call(*run_), &AsyncCall::finished_trampoline, this);
  task_.start();
}

nb::object AsyncCall::step(StepKind kind, nb::handle value) {
  if (stepping_) refuse_reentry();
  if (ended()) throw trov_core_api::Misuse("trov_core: step of a finished call");
  struct Stepping {
    bool& flag;
    explicit Stepping(bool& f) : flag(f) { flag = true; }
    ~Stepping() { flag = false; }
  } stepping{stepping_};
  std::coroutine_handle<> resume;
  const bool first = phase_ == Phase::NotStarted;
  if (first) {
    phase_ = Phase::Running;
  } else {
    if (pending_ == Pending::Attempt && attempt_out_ != nullptr) {
      AttemptOutput& out = *attempt_out_;
      out.timed_out = false;
      switch (kind) {
        case StepKind::Resumed:
          out.result = read_effect_result(value, out.want_json);
          break;
        case StepKind::EffectRaised:
          out.result = other_attempt_error("async effect callback raised: " + describe_exception(value));
          break;
        case StepKind::Deadline:
          out.result = deadline_attempt_error(*attempt_timeout_ms_);
          out.timed_out = true;
          break;
        case StepKind::AwaitFailed:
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
    if (first) {
      start_chain();
    } else if (resume) {
      resume.resume();
    } else {
      // The attempt the record waited for has answered.
      if (!run_ || task_) throw std::logic_error("trov_core: a step with nothing to resume");
      run_->attempt_answered();
      advance_run();
    }
  }
  if (phase_ == Phase::Finished) {
    Outcome outcome = task_ ? task_.take() : run_->take_outcome();
    task_.reset();
    run_.reset();  // closes the call's span
    if (report_.error) raise_trov_error(*report_.error);
    return outcome_dict_or_raise(outcome, report_.replayed);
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
  throw trov_core_api::Misuse("trov_core: the call stopped without waiting for anything");
}

void AsyncCall::close() {
  if (stepping_) refuse_reentry();
  unwatch_call(watched_);
  if (ended()) return;
  phase_ = Phase::Closed;
  pending_ = Pending::None;
  attempt_out_ = nullptr;
  waiting_ = {};
  virtual_wait_.cancel();
  // Destroying the frame and the record gives back what the chain held or
  // withdraws what it waited for (the flow slot included).
  task_.reset();
  run_.reset();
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
      exit_safe([&] { return py::call_method(loop_.ptr(), driver_api().s_create_future); }));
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

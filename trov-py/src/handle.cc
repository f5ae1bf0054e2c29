#include "handle.h"
#include "py_compat.h"

#include <chrono>

#include "args.h"
#include "async_call.h"
#include "blocking_driver.h"
#include "convert.h"
#include "effect.h"
#include "errors.h"
#include "flow_scope.h"
#include "gil.h"
#include "guard.h"
#include "log_sink.h"
#include "outcome_dict.h"
#include "trov_journal/open_journal.h"
#include "trovrun_core/flow/call.h"

namespace trov_py {

using namespace trov_core_api;
using trovrun_core::engine::EngineClock;
using trovrun_core::engine::Engine;
using trovrun_core::engine::RootTask;
using trovrun_core::engine::Task;

namespace {

// The common envelope, a plain dict holding only the five known keys with values
// of their exact types, is read straight from the dict. Such an envelope cannot
// fail to convert or to read, so the general path (which handles everything else)
// would give the same Request.
struct EnvelopeKeys {
  PyObject* v = PyUnicode_InternFromString("v");
  PyObject* target = PyUnicode_InternFromString("target");
  PyObject* op = PyUnicode_InternFromString("op");
  PyObject* idempotent = PyUnicode_InternFromString("idempotent");
  PyObject* args_hash = PyUnicode_InternFromString("args_hash");
};

bool read_plain_envelope(PyObject* d, Request& out) {
  // Deliberately leaked: the strings live as long as the interpreter.
  static const EnvelopeKeys* const keys = new EnvelopeKeys();
  if (!PyDict_CheckExact(d) || py::dict_size(d) > 5) return false;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  bool have_v = false, have_target = false, have_op = false;
  auto str = [](PyObject* o, std::string& dst) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return false;
    }
    dst.assign(data, static_cast<size_t>(size));
    return true;
  };
  while (PyDict_Next(d, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k)) return false;
    if (py::same_str(k, keys->target)) {
      if (!PyUnicode_CheckExact(v) || !str(v, out.target)) return false;
      have_target = true;
    } else if (py::same_str(k, keys->op)) {
      if (!PyUnicode_CheckExact(v) || !str(v, out.op)) return false;
      have_op = true;
    } else if (py::same_str(k, keys->v)) {
      if (!PyLong_CheckExact(v)) return false;
      unsigned long x = PyLong_AsUnsignedLong(v);
      if ((x == static_cast<unsigned long>(-1) && PyErr_Occurred()) || x > UINT32_MAX) {
        PyErr_Clear();
        return false;
      }
      out.v = static_cast<uint32_t>(x);
      have_v = true;
    } else if (py::same_str(k, keys->idempotent)) {
      if (!PyBool_Check(v)) return false;
      out.idempotent = (v == Py_True);
    } else if (py::same_str(k, keys->args_hash)) {
      if (v == Py_None) {
        out.args_hash.reset();
      } else {
        if (!PyUnicode_CheckExact(v)) return false;
        std::string h;
        if (!str(v, h)) return false;
        out.args_hash = std::move(h);
      }
    } else {
      return false;
    }
  }
  return have_v && have_target && have_op;
}

}  // namespace

Request decode_request(nb::handle request) {
  Request out;  // the one object returned, whichever way it is read
  if (read_plain_envelope(request.ptr(), out)) return out;
  auto json = to_json(request);
  if (!json) raise_trov_error(ErrorCode::E003, "request envelope not decodable: " + json.error());
  auto req = read_request(std::move(*json));
  if (!req) raise_trov_error(ErrorCode::E003, "request envelope invalid: " + req.error());
  out = std::move(*req);
  return out;
}

/// Called by `TrovCore.__init__` (module.cc checks its arguments).
TrovCore::TrovCore(bool paused, std::optional<std::string> journal_path)
    : clock_(std::make_shared<EngineClock>(paused)),
      engine_(std::make_shared<Engine>(clock_)),
      active_flow_(std::make_shared<trovrun_core::flow::FlowSlot>()),
      paused_(paused) {
  scope_var_ = nb::module_::import_("contextvars").attr("ContextVar")("trov_core.flow_scope");
  scope_get_ = scope_var_.attr("get");
  if (journal_path) {
    // Opening may wait for other processes that hold the file's lock.
    std::optional<Result<trov_journal::SharedJournal, TrovError>> journal;
    {
      GilRelease nogil;
      journal.emplace(trov_journal::open_journal_at_construction(*journal_path));
    }
    if (!*journal) raise_trov_error(journal->error());
    engine_->attach_journal(std::move(**journal));
  }
}

bool TrovCore::persistent() const { return engine_->current_journal() != nullptr; }

TrovCore::RuntimeLock TrovCore::lock_runtime() {
  const std::thread::id me = std::this_thread::get_id();
  if (runtime_owner_.load(std::memory_order_acquire) == me) return RuntimeLock(nullptr);
  if (!runtime_mu_.try_lock()) {
    while (!runtime_mu_.try_lock_for(std::chrono::milliseconds(50))) check_signals();
  }
  runtime_owner_.store(me, std::memory_order_release);
  return RuntimeLock(this);
}

TrovCore::RuntimeLock::~RuntimeLock() {
  if (owner_ == nullptr) return;
  owner_->runtime_owner_.store(std::thread::id(), std::memory_order_release);
  owner_->runtime_mu_.unlock();
}

namespace {
// True while a synchronous call runs on this thread (of any handle): Python code
// that the call itself runs here without being its effect (a log handler, a signal
// handler) and that calls again passes straight through, as an effect's own call
// does. That keeps a log shipper whose calls log from shipping its own records
// forever, and keeps a paused handle or an open flow from waiting for itself.
thread_local bool t_in_call = false;
}  // namespace

/// Called by `TrovCore.execute`.
nb::object TrovCore::execute(nb::handle request, nb::handle effect, nb::handle idempotency_key) {
  std::optional<std::string> key = optional_str_arg(idempotency_key, "idempotency_key");
  Request req = decode_request(request);

  if (in_effect() || t_in_call) {
    return outcome_dict_or_raise(single_attempt_outcome(call_sync_effect(effect, 1)));
  }

  check_log_levels();
  // Held for the call: a scope may be left (and its state collected) meanwhile.
  std::shared_ptr<trovrun_core::flow::FlowSlot> scoped = scope_slot();
  trovrun_core::flow::FlowSlot& slot = scoped ? *scoped : *active_flow_;
  BlockingDriver driver(effect, *clock_);
  trovrun_core::flow::CallReport report;
  struct InCall {
    InCall() { t_in_call = true; }
    ~InCall() { t_in_call = false; }
  } in_call;
  // Outside a flow, the call's record: read in place once the GIL is back, and
  // destroyed (its span written) while this thread is still in the call.
  std::optional<trovrun_core::engine::CallRun> run;
  std::optional<Outcome> taken;  // the outcome the chain's coroutine handed back
  {
    GilRelease nogil;
    driver.set_thread_state(nogil.thread_state());
    // On a real clock, calls of several threads outside a flow run side by side:
    // the engine's own locks are short and never held across a wait or an effect.
    // A paused handle has one virtual timeline, so there they run one at a time;
    // while a flow is open the call admits itself to the flow's slot, in order.
    std::optional<RuntimeLock> runtime;
    if (paused_) runtime.emplace(lock_runtime());
    // Every wait of the blocking driver completes before it returns, so the chain
    // runs to its end here. Outside a flow, without a coroutine frame as far as
    // nothing waits (Engine::advance); the rest, if any, in the chain's coroutine.
    if (!full_path_ && !slot.flow_open()) {
      run.emplace(*engine_, std::move(req), driver);
      if (!engine_->advance(*run)) {
        RootTask<Outcome> task(engine_->continue_call(*run));
        task.start();
        taken.emplace(task.take());
      }
    } else {
      RootTask<Outcome> task(
          trovrun_core::flow::run_call(slot, *engine_, std::move(req), driver, std::move(key), report));
      task.start();
      taken.emplace(task.take());
    }
  }
  if (report.error) raise_trov_error(*report.error);
  return outcome_dict_or_raise(taken ? *taken : run->outcome(), report.replayed);
}

/// Called by `TrovCore.execute_async`.
nb::object TrovCore::execute_async(nb::handle request, nb::handle effect, nb::handle idempotency_key) {
  std::optional<std::string> key = optional_str_arg(idempotency_key, "idempotency_key");
  Request req = decode_request(request);
  const bool nested = async_in_effect();
  if (!nested) check_log_levels();
  return AsyncCall::start(engine_, clock_, nested ? active_flow_ : slot_for_call(), std::move(req), std::move(key),
                          effect, nested, !full_path_);
}

const ScopeState* TrovCore::bound_scope() {
  if (open_scopes_->load(std::memory_order_relaxed) == 0) return nullptr;
  nb::object state = nb::steal(py::call_one(scope_get_.ptr(), Py_None));
  if (!state.is_valid()) throw nb::python_error();
  if (state.is_none()) return nullptr;
  // The context keeps the state alive while it is bound there.
  return &nb::cast<ScopeState&>(state);
}

std::shared_ptr<trovrun_core::flow::FlowSlot> TrovCore::scope_slot() {
  const ScopeState* bound = bound_scope();
  return bound != nullptr ? bound->slot : nullptr;
}

std::shared_ptr<trovrun_core::flow::FlowSlot> TrovCore::slot_for_call() {
  if (auto scoped = scope_slot()) return scoped;
  return active_flow_;
}

/// Called by `TrovCore.advance_clock`.
void TrovCore::advance_clock(nb::handle ms) {
  const uint64_t amount = u64_arg(ms, "ms");
  if (!paused_) {
    raise_trov_error(ErrorCode::E040,
                     "advance_clock requires a paused=True handle (harness only); this handle runs "
                     "on the real clock");
  }
  GilRelease nogil;
  auto runtime = lock_runtime();
  clock_->advance(amount);
}

/// Called by `TrovCore.configure`.
void TrovCore::configure(nb::handle policy) {
  auto json = to_json(policy);
  if (!json) raise_trov_error(ErrorCode::E001, "policy not decodable: " + json.error());
  // The journal selection and the policy's warnings log as configure runs.
  refresh_all_log_levels();
  std::optional<Status<TrovError>> done;
  {
    // Opening a journal the policy names may take seconds (a PostgreSQL server
    // that does not answer waits out its connect time-out), and letting go of the
    // replaced one waits for its connection threads: neither needs the GIL.
    GilRelease nogil;
    done.emplace(engine_->configure(*json));
  }
  if (!*done) raise_trov_error(done->error());
  // A new policy may come with new logging wishes; re-read the levels as well.
  refresh_all_log_levels();
}

/// Called by `TrovCore.report`.
nb::object TrovCore::report() {
  Json value;
  {
    // A paused handle serves one call at a time: its counters and clock_ms are
    // read between calls (or mid-call from inside the running call's own effect,
    // whose thread already holds the runtime). A real-clock handle reads them as
    // they stand, never waiting for another thread's call.
    GilRelease nogil;
    std::optional<RuntimeLock> runtime;
    if (paused_) runtime.emplace(lock_runtime());
    value = engine_->report();
  }
  auto out = from_json(value);
  if (!out) raise_trov_error(ErrorCode::E040, "report not encodable: " + out.error());
  return std::move(*out);
}

/// Called by `TrovCore.layer`.
nb::object TrovCore::layer(nb::handle target, nb::handle key) {
  std::string t = str_arg(target, "target");
  std::string k = str_arg(key, "key");
  Json value = engine_->layer(t, k);
  auto out = from_json(value);
  if (!out) raise_trov_error(ErrorCode::E040, "layer not encodable: " + out.error());
  return std::move(*out);
}

/// Called by `TrovCore.resolve_target`.
std::string TrovCore::resolve_target(nb::handle method, nb::handle host, nb::handle scheme,
                                     nb::handle port, nb::handle path) {
  auto m = optional_str_arg(method, "method");
  std::string h = str_arg(host, "host");
  auto sch = optional_str_arg(scheme, "scheme");
  auto p = optional_str_arg(path, "path");
  std::optional<uint16_t> port_value;
  if (!port.is_none()) {
    if (!PyLong_Check(port.ptr()) || PyBool_Check(port.ptr())) {
      raise_type_error("port must be int or None, not " + python_type_name(port));
    }
    long v = PyLong_AsLong(port.ptr());
    if ((v == -1 && PyErr_Occurred()) || v < 0 || v > 65535) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "port must be between 0 and 65535");
      throw nb::python_error();
    }
    port_value = static_cast<uint16_t>(v);
  }
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  return engine_->resolve_target(view(m), h, view(sch), port_value, view(p));
}

/// Called by `TrovCore.resolved_layers`.
nb::list TrovCore::resolved_layers(nb::handle target) {
  std::string t = str_arg(target, "target");
  std::shared_ptr<const trov_core_api::ResolvedPolicy> p = engine_->policies().resolve(t);
  const bool caches = p->cache && p->cache->ttl && p->cache->mode != trov_core_api::CacheMode::Off;
  nb::list out;
  for (auto [set, name] : {std::pair{p->timeout.has_value(), "timeout"},
                           std::pair{p->retry.has_value(), "retry"},
                           std::pair{p->breaker.has_value(), "breaker"},
                           std::pair{p->rate.has_value(), "rate"},
                           std::pair{caches, "cache"},
                           std::pair{p->idempotency.has_value(), "idempotency"},
                           std::pair{p->poll.has_value(), "poll"}}) {
    if (set) out.append(nb::str(name));
  }
  return out;
}

/// Called by `TrovCore.known_llm_hosts`.
nb::list TrovCore::known_llm_hosts() {
  nb::list out;
  for (const auto& [host, provider] : Engine::known_llm_hosts()) {
    out.append(nb::make_tuple(nb::str(host.c_str(), host.size()), nb::str(provider.c_str(), provider.size())));
  }
  return out;
}

}  // namespace trov_py

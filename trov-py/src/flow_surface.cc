// The handle's flow methods: entering and leaving a durable flow, its value steps,
// and reading flows and steps back from the journal.
#include <limits>

#include "args.h"
#include "blocking_driver.h"
#include "convert.h"
#include "effect.h"
#include "errors.h"
#include "gil.h"
#include "flow_scope.h"
#include "handle.h"
#include "py_compat.h"
#include "trov_journal/clock.h"
#include "trov_journal/error.h"
#include "trov_journal/record_json.h"
#include "trov_core_api/log.h"
#include "trov_core_api/utf8.h"
#include "trovrun_core/flow/call.h"
#include "trovrun_core/flow/flow.h"

namespace trov_py {

using namespace trov_core_api;
using trovrun_core::engine::RootTask;
using trovrun_core::engine::Task;
using trovrun_core::flow::FlowHandle;
using trovrun_core::flow::FlowSlot;

namespace {

constexpr const char* kNoJournal = trovrun_core::flow::kNoJournalMessage;

// Converts a core Json value to a Python object, or raises TrovCoreError E040 whose message names
// `what` when the value has no Python form.
nb::object json_or_raise(const Json& value, const std::string& what) {
  auto out = from_json(value);
  if (!out) raise_trov_error(ErrorCode::E040, what + " not encodable: " + out.error());
  return std::move(*out);
}

}  // namespace

// A null `slot` means the handle's own active slot. A free slot is taken at once. Otherwise a root
// task that awaits flow::admit on `driver` is started, and take() returns the guard or the error
// it ended with. The callers here run it without the GIL.
Result<FlowSlot::Guard, TrovError> TrovCore::hold_flow_slot(BlockingDriver& driver, FlowSlot* slot) {
  FlowSlot& held = slot != nullptr ? *slot : *active_flow_;
  if (auto free = held.try_acquire()) return std::move(*free);
  auto hold = [](FlowSlot& s, trovrun_core::engine::Driver& d) -> Task<Result<FlowSlot::Guard, TrovError>> {
    co_return co_await trovrun_core::flow::admit(s, d);
  };
  RootTask<Result<FlowSlot::Guard, TrovError>> task(hold(held, driver));
  task.start();
  return task.take();
}

// The returned handle is null when the slot held no flow, which is how enter_flow tells whether a
// previous flow was open.
Result<std::unique_ptr<FlowHandle>, TrovError> TrovCore::take_flow(BlockingDriver& driver, FlowSlot& slot) {
  auto held = hold_flow_slot(driver, &slot);
  if (!held) return unexpected(std::move(held).error());
  return slot.take(*held);
}

namespace {

// The info returned to Python for an entered flow: its id, whether it only replays, and its status
// at entry in journal form.
Json flow_info(const FlowHandle& flow) {
  return Json{{"flow_id", flow.flow_id().str()},
              {"replay", flow.replay_only()},
              {"status", std::string(trov_journal::to_db(flow.status_at_entry()))}};
}


}  // namespace

// Checked while the GIL is still held, so that a slot whose flow is open in another process raises
// at once instead of being waited on.
void TrovCore::refuse_if_forked(const FlowSlot& slot) {
  if (slot.open_in_another_process()) raise_trov_error(trovrun_core::flow::forked_flow_error(slot));
}

Result<std::unique_ptr<FlowHandle>, TrovError> TrovCore::open_flow_blocking(
    const trovrun_core::flow::FlowIdentity& identity, std::optional<uint64_t> lease) {
  std::optional<RuntimeLock> runtime;
  // While paused_ is set, the runtime lock is held across the open and drops when the function
  // returns.
  if (paused_) runtime.emplace(lock_runtime());
  return trovrun_core::flow::open_flow(engine_, identity, lease);
}

/// Called by `TrovCore.enter_flow`.
nb::object TrovCore::enter_flow(nb::handle entrypoint, nb::handle args_hash, nb::handle code_hash,
                                nb::handle explicit_key, nb::handle lease_ms) {
  // The arguments are parsed before the GIL is released, so a bad argument raises a Python error
  // at once.
  auto identity = identity_args(entrypoint, args_hash, explicit_key, code_hash);
  std::optional<uint64_t> lease = optional_u64_arg(lease_ms, "lease_ms");
  refuse_if_forked(*active_flow_);
  BlockingDriver driver(nb::none(), *clock_);
  // Runs the whole entry without the GIL: it drops any flow left in the active slot, opens the new
  // flow, and then installs it. Failures come back as a Result rather than an exception.
  auto enter = [&]() -> Result<Json, TrovError> {
    {
      // A flow still open in the slot is dropped first, uncompleted: it stays
      // running in the journal with its lease given back, so that entering it
      // again here is not refused by its own earlier entry.
      auto previous = take_flow(driver, *active_flow_);
      if (!previous) return unexpected(std::move(previous).error());
      if (*previous) {
        if (log::enabled(log::Level::Warn, log::kFlow)) {
          log::write(log::Level::Warn, log::kFlow,
                     "enter_flow dropped the flow still open on this handle; it stays running for a later resume",
                     {{"flow", (*previous)->flow_id().str()}});
        }
        // Destroying the taken handle is what leaves that flow uncompleted in the journal.
        previous->reset();
      }
    }
    auto entered = open_flow_blocking(identity, lease);
    if (!entered) return unexpected(std::move(entered).error());
    Json info = flow_info(**entered);
    // Another thread may have opened a flow meanwhile: that one is dropped now.
    std::unique_ptr<FlowHandle> previous;
    // The slot is held a second time because it was free while the new flow opened, and another
    // thread may have filled it in the meantime.
    auto held = hold_flow_slot(driver);
    if (!held) return unexpected(std::move(held).error());
    previous = active_flow_->put(*held, std::move(*entered));
    // The guard is released before the displaced flow is destroyed, so the slot is already free
    // while that drop runs.
    held->reset();
    previous.reset();
    return info;
  };
  std::optional<Result<Json, TrovError>> info;
  {
    GilRelease nogil;
    info.emplace(enter());
  }
  // Errors are raised only here, after the GIL is back, because raising builds Python objects.
  if (!*info) raise_trov_error(info->error());
  return json_or_raise(**info, "flow info");
}

/// Called by `TrovCore.exit_flow`.
void TrovCore::exit_flow(nb::handle status) {
  // Closes the handle's active flow with the status read from `status`. No result bytes are
  // recorded on this path.
  close_flow(*active_flow_, terminal_status_arg(status, "exit_flow", false));
}

// Waits for the steps that hold `slot`, takes its flow out, and leaves that flow with the given
// status and result, all without the GIL. The flow has been taken out even when leave_flow then
// fails, and either failure is raised after the GIL returns.
void TrovCore::close_flow(FlowSlot& slot, std::optional<trov_journal::FlowStatus> terminal,
                          std::optional<trov_journal::Bytes> result) {
  refuse_if_forked(slot);
  BlockingDriver driver(nb::none(), *clock_);
  std::optional<TrovError> failed;
  {
    GilRelease nogil;
    auto flow = take_flow(driver, slot);
    if (!flow) {
      failed = std::move(flow).error();
    } else if (auto done = trovrun_core::flow::leave_flow(std::move(*flow), terminal, std::move(result)); !done) {
      failed = std::move(done).error();
    }
  }
  if (failed) raise_trov_error(*failed);
}

/// Called by `TrovCore.flow`.
nb::object TrovCore::flow(nb::handle self, nb::handle entrypoint, nb::handle args_hash, nb::handle explicit_key,
                          nb::handle code_hash, nb::handle lease_ms) {
  // The arguments are checked now, so that a mistake shows at the call rather than
  // at the `with`.
  (void)identity_args(entrypoint, args_hash, explicit_key, code_hash);
  (void)optional_u64_arg(lease_ms, "lease_ms");
  // The handle itself and the packed arguments go to FlowScope, which calls back into _scope_open
  // and _scope_close on entry and exit.
  nb::tuple args = nb::make_tuple(entrypoint, args_hash, explicit_key, code_hash, lease_ms);
  return flow_scope_class()(self, args);
}

/// Called by `TrovCore._scope_refuse_nesting` (an `async with` of a flow scope, flow_scope.py).
void TrovCore::scope_refuse_nesting() {
  // Only a scope already bound where this call runs makes it refuse. Its flow id is read from the
  // info dict just for the message.
  const ScopeState* bound = bound_scope();
  if (bound == nullptr) return;
  std::string id = nb::str(bound->info["flow_id"]).c_str();
  raise_trov_error(ErrorCode::E040, "a flow scope of this handle is already open here (flow " + id +
                                        "); flow scopes do not nest: leave it first, or run the inner flow in a "
                                        "task or thread of its own made outside the scope");
}

/// Called by `TrovCore._scope_open` (a flow scope's entry, flow_scope.py).
nb::object TrovCore::scope_open(nb::handle entrypoint, nb::handle args_hash, nb::handle explicit_key,
                                nb::handle code_hash, nb::handle lease_ms, nb::handle record) {
  auto identity = identity_args(entrypoint, args_hash, explicit_key, code_hash);
  std::optional<uint64_t> lease = optional_u64_arg(lease_ms, "lease_ms");
  // A record that is given becomes the flow's entry record, checked as bytes while the GIL is
  // held.
  if (!record.is_none()) identity.entry_record = bytes_arg(record, "record");
  scope_refuse_nesting();
  // Each scope gets a fresh slot of its own rather than the handle's active slot, so its flow is
  // independent of enter_flow and exit_flow.
  auto slot = std::make_shared<FlowSlot>();
  std::optional<TrovError> failed;
  Json info;
  std::optional<trov_journal::Bytes> result;
  {
    GilRelease nogil;
    auto entered = open_flow_blocking(identity, lease);
    if (!entered) {
      failed = std::move(entered).error();
    } else if (auto recorded = (*entered)->replay_only() ? (*entered)->recorded_result()
                                                          : std::optional<trov_journal::Bytes>();
               !recorded) {
      // A completed flow whose recorded result cannot be read.
      failed = std::move(recorded).error();
    } else {
      result = std::move(*recorded);
      info = flow_info(**entered);
      // A new slot is free: nobody else can know it yet.
      auto held = slot->try_acquire();
      slot->put(*held, std::move(*entered));
    }
  }
  if (failed) raise_trov_error(*failed);
  nb::object info_dict = json_or_raise(info, "flow info");
  // The result key is added after the Json conversion, because bytes have no Json form here.
  info_dict["result"] = result ? nb::object(nb::bytes(reinterpret_cast<const char*>(result->data()), result->size()))
                               : nb::none();
  // The constructor adds one to the handle's open-scope count. With take_ownership, Python owns
  // the state and its destructor runs when the state is collected.
  auto* state = new ScopeState(std::move(slot), open_scopes_, std::move(info_dict));
  return nb::cast(state, nb::rv_policy::take_ownership);
}

/// Called by `TrovCore._scope_close` (a flow scope's exit, flow_scope.py).
void TrovCore::scope_close(nb::handle state_obj, nb::handle status, nb::handle result_arg) {
  ScopeState& state = nb::cast<ScopeState&>(state_obj);
  auto terminal = terminal_status_arg(status, "a flow scope's", true);
  std::optional<trov_journal::Bytes> result;
  if (!result_arg.is_none()) result = bytes_arg(result_arg, "result");
  // This local copy keeps the slot alive through close_flow even if the state is collected while
  // the GIL is released.
  std::shared_ptr<FlowSlot> slot = state.slot;
  // The count drops before closing, so a close that raises still leaves this scope uncounted.
  state.uncount();
  // Steps of this flow still in flight finish first.
  close_flow(*slot, terminal, std::move(result));
}

template <class T, class F>
T TrovCore::value_step(const char* outside_message, F&& step) {
  // slot_for_call chooses the slot the step uses, and the shared pointer keeps that slot alive
  // while it is held without the GIL.
  std::shared_ptr<FlowSlot> slot = slot_for_call();
  refuse_if_forked(*slot);
  BlockingDriver driver(nb::none(), *clock_);
  std::optional<Result<T, TrovError>> result;
  {
    GilRelease nogil;
    if (auto held = hold_flow_slot(driver, slot.get()); !held) {
      result.emplace(unexpected(std::move(held).error()));
    } else if (FlowHandle* flow = slot->flow(*held); flow == nullptr) {
      // A held slot with no flow in it means the call came from outside any flow, and that raises
      // E040 with the caller's message.
      result.emplace(unexpected(TrovError{ErrorCode::E040, outside_message}));
    } else {
      result.emplace(step(*flow));
    }
  }
  if (!*result) raise_trov_error(result->error());
  return std::move(**result);
}

/// Called by `TrovCore.journal_time`.
int64_t TrovCore::journal_time(nb::handle key, nb::handle now_ms) {
  std::string k = str_arg(key, "key");
  int64_t now = i64_arg(now_ms, "now_ms");
  // A read made by code inside an effect is not the flow's own: on replay the
  // effect is substituted, so its reads never happen.
  if (in_effect()) return now;
  return value_step<int64_t>("journal_time called outside a flow",
                             [&](FlowHandle& flow) { return flow.journal_time(k, now); });
}

/// Called by `TrovCore.journal_random`.
nb::bytes TrovCore::journal_random(nb::handle key, nb::handle data) {
  std::string k = str_arg(key, "key");
  trov_journal::Bytes live = bytes_arg(data, "data");
  trov_journal::Bytes out;
  if (in_effect()) {
    // Inside an effect, the caller's bytes are returned as they are, without touching the journal.
    out = std::move(live);
  } else {
    out = value_step<trov_journal::Bytes>("journal_random called outside a flow", [&](FlowHandle& flow) {
      return flow.journal_random(k, std::move(live));
    });
  }
  return nb::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

/// Called by `TrovCore.recorded_idempotency_key`.
nb::object TrovCore::recorded_idempotency_key(nb::handle step_key) {
  std::string k = str_arg(step_key, "step_key");
  // Code inside an effect is not the flow's own: no key is due there (and the
  // step running it holds the flow).
  if (in_effect()) return nb::none();
  std::shared_ptr<FlowSlot> slot = slot_for_call();
  // A flow that is open in another process gives None here instead of raising, unlike the value
  // steps.
  if (slot->open_in_another_process()) return nb::none();
  BlockingDriver driver(nb::none(), *clock_);
  std::optional<std::string> key;
  {
    GilRelease nogil;
    // Never raises: a wait that could not end has no key to give.
    if (auto held = hold_flow_slot(driver, slot.get())) {
      if (FlowHandle* flow = slot->flow(*held)) key = flow->recorded_idempotency_key(k);
    }
  }
  if (!key) return nb::none();
  return nb::str(key->data(), key->size());
}

/// Called by `TrovCore.steps_for_flow`.
nb::object TrovCore::steps_for_flow(nb::handle flow_id) {
  trov_journal::FlowId id(str_arg(flow_id, "flow_id"));
  trov_journal::SharedJournal journal = engine_->current_journal();
  // This check is the same as the one in journal_or_raise, which is defined below.
  if (!journal) raise_trov_error(ErrorCode::E040, kNoJournal);
  std::optional<trov_journal::JournalResult<std::vector<trov_journal::KeyedStep>>> steps;
  {
    GilRelease nogil;
    steps.emplace(journal->steps_for_flow(id));
  }
  if (!*steps) raise_trov_error(ErrorCode::E040, "steps_for_flow: " + steps->error().display());
  Json list = Json::array();
  for (const auto& [key, step] : **steps) {
    // Each step is serialised together with its decoded payload value.
    list.push_back(trov_journal::step_json(key, step, trov_journal::decode_step_payload(step).value));
  }
  return json_or_raise(list, "steps_for_flow");
}

namespace {

Json flow_dicts(const std::vector<trov_journal::FlowDescriptor>& flows) {
  Json list = Json::array();
  for (const auto& f : flows) list.push_back(trov_journal::flow_json(f));
  return list;
}

}  // namespace

trov_journal::SharedJournal TrovCore::journal_or_raise() const {
  trov_journal::SharedJournal journal = engine_->current_journal();
  if (!journal) raise_trov_error(ErrorCode::E040, kNoJournal);
  return journal;
}

/// Called by `TrovCore.flows_by_entrypoint`.
nb::object TrovCore::flows_by_entrypoint(nb::handle entrypoint) {
  std::string name = str_arg(entrypoint, "entrypoint");
  trov_journal::SharedJournal journal = journal_or_raise();
  std::optional<trov_journal::JournalResult<std::vector<trov_journal::FlowDescriptor>>> flows;
  {
    GilRelease nogil;
    flows.emplace(journal->flows_by_entrypoint(name));
  }
  if (!*flows) raise_trov_error(ErrorCode::E040, "flows_by_entrypoint: " + flows->error().display());
  return json_or_raise(flow_dicts(**flows), "flows_by_entrypoint");
}

/// Called by `TrovCore.incomplete_flows`.
nb::object TrovCore::incomplete_flows(nb::handle expired) {
  // Only a real bool is accepted, so 1 or 0 raise TypeError.
  if (!PyBool_Check(expired.ptr())) raise_type_error("expired must be a bool, not " + python_type_name(expired));
  trov_journal::SharedJournal journal = journal_or_raise();
  std::optional<trov_journal::JournalResult<std::vector<trov_journal::FlowDescriptor>>> flows;
  {
    GilRelease nogil;
    // With expired true, the list comes from flow::resumable_flows. With false, it comes from the
    // journal's own incomplete_flows(false).
    flows.emplace(expired.ptr() == Py_True ? trovrun_core::flow::resumable_flows(*journal)
                                           : journal->incomplete_flows(false));
  }
  if (!*flows) raise_trov_error(ErrorCode::E040, "incomplete_flows: " + flows->error().display());
  return json_or_raise(flow_dicts(**flows), "incomplete_flows");
}

// Applies `action` to the current journal and the parsed flow id without the GIL, then raises the
// error it returns, if any.
template <class F>
void TrovCore::manage_flow(nb::handle flow_id, F&& action) {
  trov_journal::FlowId id(str_arg(flow_id, "flow_id"));
  trov_journal::SharedJournal journal = journal_or_raise();
  std::optional<Status<TrovError>> done;
  {
    GilRelease nogil;
    done.emplace(action(*journal, id));
  }
  if (!*done) raise_trov_error(done->error());
}

/// Called by `TrovCore.revive_flow`.
void TrovCore::revive_flow(nb::handle flow_id) { manage_flow(flow_id, trovrun_core::flow::revive_flow); }
/// Called by `TrovCore.cancel_flow`.
void TrovCore::cancel_flow(nb::handle flow_id) { manage_flow(flow_id, trovrun_core::flow::cancel_flow); }

/// Called by `TrovCore._flow_record` (trov_effects.durable's recovery).
nb::object TrovCore::flow_record(nb::handle flow_id) {
  trov_journal::FlowId id(str_arg(flow_id, "flow_id"));
  trov_journal::SharedJournal journal = journal_or_raise();
  std::optional<trov_journal::JournalResult<std::optional<trov_journal::KeyedStep>>> counter;
  {
    GilRelease nogil;
    // Step 0 of a flow holds its record. A missing step, or a step with no payload, gives None.
    counter.emplace(journal->step_at(id, 0));
  }
  if (!*counter) raise_trov_error(ErrorCode::E040, "reading the flow's record failed: " + counter->error().display());
  if (!**counter || !(**counter)->second.payload) return nb::none();
  const auto& bytes = *(**counter)->second.payload;
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace trov_py

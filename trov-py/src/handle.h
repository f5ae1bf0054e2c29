// TrovCore: the handle Python holds, one per process in practice.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <optional>
#include <string>

#include "trovrun_core/engine/clock.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/flow/flow.h"
#include "trovrun_core/flow/flow_slot.h"

namespace trov_py {

namespace nb = nanobind;

class BlockingDriver;
struct ScopeState;

class TrovCore {
 public:
  TrovCore(bool paused, std::optional<std::string> journal_path);

  nb::object execute(nb::handle request, nb::handle effect, nb::handle idempotency_key);
  nb::object execute_async(nb::handle request, nb::handle effect, nb::handle idempotency_key);
  void advance_clock(nb::handle ms);
  void configure(nb::handle policy);
  nb::object layer(nb::handle target, nb::handle key);
  nb::object report();
  std::string resolve_target(nb::handle method, nb::handle host, nb::handle scheme, nb::handle port,
                             nb::handle path);
  // The layers the typed policy resolves for `target`, in layer order; "cache" only
  // when its section stores responses (a ttl, and a mode other than "off").
  nb::list resolved_layers(nb::handle target);
  static nb::list known_llm_hosts();

  // Durable flows. The waits for the active-flow slot and the journal work happen
  // with the GIL released.
  nb::object enter_flow(nb::handle entrypoint, nb::handle args_hash, nb::handle code_hash,
                        nb::handle explicit_key, nb::handle lease_ms);
  void exit_flow(nb::handle status);
  int64_t journal_time(nb::handle key, nb::handle now_ms);
  nb::bytes journal_random(nb::handle key, nb::handle data);
  nb::object recorded_idempotency_key(nb::handle step_key);
  // Flow scopes (flow_scope.h): `flow` makes the scope object; entering it opens
  // the flow and binds its state to the context, leaving it closes the flow.
  nb::object flow(nb::handle self, nb::handle entrypoint, nb::handle args_hash, nb::handle explicit_key,
                  nb::handle code_hash, nb::handle lease_ms);
  // `record`: bytes kept with the entry (a durable function's arguments), or None.
  nb::object scope_open(nb::handle entrypoint, nb::handle args_hash, nb::handle explicit_key, nb::handle code_hash,
                        nb::handle lease_ms, nb::handle record);
  // `result`: bytes recorded as the completed flow's result, or None.
  void scope_close(nb::handle state, nb::handle status, nb::handle result);

  // Recovery and management of unfinished flows.
  nb::object incomplete_flows(nb::handle expired);
  void revive_flow(nb::handle flow_id);
  void cancel_flow(nb::handle flow_id);
  // The record the flow's last entry kept (bytes), or None.
  nb::object flow_record(nb::handle flow_id);
  // Raises TROV-E040 when a scope of this handle is bound to the calling context.
  void scope_refuse_nesting();
  const nb::object& scope_var() const { return scope_var_; }

  nb::object steps_for_flow(nb::handle flow_id);
  nb::object flows_by_entrypoint(nb::handle entrypoint);

  // Test-only: how many calls wait for the active-flow slot. Exposed as
  // `_testing_flow_waiters`, outside the stubs.
  size_t testing_flow_waiters() const { return active_flow_->testing_waiters(); }
  // Test-only: with `on`, calls outside a flow run the layer chain's coroutine
  // from the start instead of their frameless start (Engine::advance), so that a
  // test can compare the two. Exposed as `_testing_full_path`, outside the stubs.
  void testing_full_path(bool on) { full_path_ = on; }

  bool paused() const { return paused_; }
  bool persistent() const;
  // Whether a call made here is a journaled step: a flow scope of this handle is
  // bound to the calling context, or a handle-wide flow is open. Needs the GIL.
  bool flow_open() { return bound_scope() != nullptr || active_flow_->flow_open(); }
  // Blocks until every event emitted so far is written to the feed file (at most a
  // few seconds); nothing without a feed. Keeps the interpreter lock: the writer
  // thread never needs it.
  void flush_events() { engine_->flush_events(); }
  const std::shared_ptr<trovrun_core::engine::Engine>& engine() const { return engine_; }

  // Holds the runtime mutex for a scope. Re-entrant per thread: a method called
  // from inside a synchronous effect, whose call already holds the mutex on this
  // thread, goes on under that hold instead of waiting for itself.
  class RuntimeLock {
   public:
    explicit RuntimeLock(TrovCore* owner) : owner_(owner) {}
    RuntimeLock(RuntimeLock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;
    ~RuntimeLock();

   private:
    TrovCore* owner_;  // null when this scope does not own the mutex
  };

  // Takes the runtime mutex; must be called WITHOUT the GIL. Waits answer Ctrl-C.
  RuntimeLock lock_runtime();

 private:
  // The slot a call of the calling context goes to: its flow scope's, when a scope
  // of this handle is bound to the context, else the handle-wide one. While no
  // scope is open anywhere this is one relaxed load. Needs the GIL.
  std::shared_ptr<trovrun_core::flow::FlowSlot> slot_for_call();
  // The scope of this handle bound to the calling context, or null: one relaxed
  // load while no scope is open anywhere. Needs the GIL.
  const ScopeState* bound_scope();
  // The bound scope's slot, or null.
  std::shared_ptr<trovrun_core::flow::FlowSlot> scope_slot();
  // Raises TROV-E040 when `slot` holds a flow of another process (this is a child
  // of fork): nothing may wait for that slot here.
  void refuse_if_forked(const trovrun_core::flow::FlowSlot& slot);

  // Waits (blocking, WITHOUT the GIL) for `slot` (the active-flow slot unless given)
  // in its first-come order; `driver` gives the wait its Ctrl-C checks. A wait that
  // would never end is refused (flow::slot_wait_refused()).
  trov_core_api::Result<trovrun_core::flow::FlowSlot::Guard, trov_core_api::TrovError> hold_flow_slot(
      BlockingDriver& driver, trovrun_core::flow::FlowSlot* slot = nullptr);
  // Waits for `slot` as hold_flow_slot does and takes its flow out (null when none
  // is open), leaving the slot empty and free.
  trov_core_api::Result<std::unique_ptr<trovrun_core::flow::FlowHandle>, trov_core_api::TrovError> take_flow(
      BlockingDriver& driver, trovrun_core::flow::FlowSlot& slot);
  // Waits for `slot`, takes its flow out and leaves it with `terminal` and `result`
  // (flow::leave_flow); raises what fails. Needs the GIL (released meanwhile).
  void close_flow(trovrun_core::flow::FlowSlot& slot, std::optional<trov_journal::FlowStatus> terminal,
                  std::optional<trov_journal::Bytes> result = std::nullopt);
  // Runs `step` on the open flow with the slot held (GIL released); raises its
  // error, or TROV-E040 `outside_message` when no flow is open.
  template <class T, class F>
  T value_step(const char* outside_message, F&& step);
  template <class F>
  void manage_flow(nb::handle flow_id, F&& action);
  trov_journal::SharedJournal journal_or_raise() const;
  // Enters a flow on the calling thread, without the GIL (a paused handle holds
  // its runtime meanwhile).
  trov_core_api::Result<std::unique_ptr<trovrun_core::flow::FlowHandle>, trov_core_api::TrovError>
  open_flow_blocking(const trovrun_core::flow::FlowIdentity& identity, std::optional<uint64_t> lease);

 private:
  // Locks, outermost first: the GIL (taken only around Python work, never while a
  // C++ lock below is held), the runtime mutex, the flow slot, then the engine's own
  // short locks. A thread waiting for the runtime mutex or the flow slot has given
  // the GIL up.
  //
  // Set at construction, never reassigned: the pointers below and `paused_`. What
  // they point to is shared with running calls (an asynchronous call holds its own
  // references, so it may outlive the handle) and guards itself.
  std::shared_ptr<trovrun_core::engine::EngineClock> clock_;
  std::shared_ptr<trovrun_core::engine::Engine> engine_;
  // Serialises the synchronous calls of a paused handle (one virtual timeline) and
  // its clock moves. Real-clock handles never take it. Held without the GIL.
  std::timed_mutex runtime_mu_;
  // The thread holding runtime_mu_ (default id when none); written only by that
  // thread, read by any to detect re-entry from its own effect.
  std::atomic<std::thread::id> runtime_owner_{};
  // The active-flow slot: its own lock; `flow_open()` is one atomic load.
  std::shared_ptr<trovrun_core::flow::FlowSlot> active_flow_;
  // The flow scope bound to a context: a contextvars.ContextVar (its `get` kept
  // bound), and how many scopes of this handle are open in any context.
  nb::object scope_var_;
  nb::object scope_get_;
  std::shared_ptr<std::atomic<int>> open_scopes_ = std::make_shared<std::atomic<int>>(0);
  bool paused_;
  bool full_path_ = false;  // see testing_full_path; read and written with the GIL
};

// Decodes a request envelope; raises TROV-E003 on failure. Needs the GIL.
trov_core_api::Request decode_request(nb::handle request);


}  // namespace trov_py

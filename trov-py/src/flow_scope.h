// Flow scopes: `core.flow(...)`, a durable flow bound to the context that enters
// it (flow_scope.py speaks the with / async with protocols; this is its native
// side). Every scope has a flow slot of its own, so the flows of different scopes
// run side by side on one engine while each flow's steps still run one at a time.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>

#include "trovrun_core/flow/flow_slot.h"

namespace trov_py {

namespace nb = nanobind;

// One entered scope: the value of the handle's scope context variable while the
// scope is entered. Python sees it only as an opaque object with `info`.
struct ScopeState {
  ScopeState(std::shared_ptr<trovrun_core::flow::FlowSlot> slot, std::shared_ptr<std::atomic<int>> open_scopes,
             nb::object info);
  ScopeState(const ScopeState&) = delete;
  ScopeState& operator=(const ScopeState&) = delete;
  // A scope never left (its state collected) drops its flow uncompleted: left
  // running, its lease given back.
  ~ScopeState();

  // Stops counting this scope among the handle's open ones (once).
  void uncount() noexcept;

  // Shared with the steps in flight, which may outlive the state.
  std::shared_ptr<trovrun_core::flow::FlowSlot> slot;
  // The handle's count of open scopes; owned jointly so that a state may outlive
  // its handle.
  std::shared_ptr<std::atomic<int>> open_scopes;
  bool counted = true;
  nb::object info;  // {flow_id, replay, status}
};

// Registers the state class (as trov_core._FlowScopeState).
void register_flow_scope(nb::module_& m);

// The FlowScope class of flow_scope.py, loaded on first use. Needs the GIL.
nb::handle flow_scope_class();

}  // namespace trov_py

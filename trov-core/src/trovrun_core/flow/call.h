// One intercepted call, as the handle's drivers start it: outside a flow straight
// through the engine; while a flow is open, as the flow's next step, admitted
// through the active-flow slot first and holding it to its end.
#pragma once

#include "trov_core_api/records.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/engine/task.h"
#include "trovrun_core/flow/flow_slot.h"

namespace trovrun_core::flow {

// What a call reports beside its outcome.
struct CallReport {
  // Whether the outcome came from the journal; empty for a call outside a flow.
  std::optional<bool> replayed;
  // Set instead of an outcome when the call must raise: a step the journal could
  // not record or read, a flow this process (a child of fork) does not hold, or a
  // synchronous call that would wait for the flow forever (slot_wait_refused()).
  std::optional<trov_core_api::TrovError> error;
};

// Outside a flow this is `engine.execute` itself (one atomic load, no extra frame);
// an asynchronous call outside a flow never queues on the slot, which keeps a loop
// thread that blocks in a synchronous call from queueing behind a coroutine that
// only that very thread can run. Inside one, the call is the flow's next step.
// `slot`, `engine`, `driver` and `report` must outlive the task.
engine::Task<trov_core_api::Outcome> run_call(FlowSlot& slot, engine::Engine& engine,
                                              trov_core_api::Request request, engine::Driver& driver,
                                              std::optional<std::string> idempotency_key, CallReport& report);

// The refusal of a child of fork that finds its parent's flow in the slot.
trov_core_api::TrovError forked_flow_error(const FlowSlot& slot);

}  // namespace trovrun_core::flow

#include "trovrun_core/flow/call.h"

#include <unistd.h>

#include "trovrun_core/flow/flow.h"

namespace trovrun_core::flow {

using namespace trov_core_api;
using engine::Task;

namespace {

Task<Outcome> run_step(FlowSlot& slot, engine::Engine& engine, Request request, engine::Driver& driver,
                       std::optional<std::string> idempotency_key, CallReport& report) {
  if (slot.open_in_another_process()) {
    // Checked before waiting: the slot's holder may be a thread of the parent.
    report.error = forked_flow_error(slot);
    co_return Outcome{};
  }
  // The slot is held until the step's final record is written: steps are numbered,
  // run and journaled one at a time, in the order their calls arrived.
  auto admitted = co_await admit(slot, driver);
  if (!admitted) {
    // A synchronous call that would wait for itself.
    report.error = std::move(admitted).error();
    co_return Outcome{};
  }
  FlowSlot::Guard held = std::move(*admitted);
  FlowHandle* flow = slot.flow(held);
  if (flow == nullptr) {
    // The flow closed while this call waited: it runs as any call outside a flow,
    // and the next waiter need not wait for it.
    held.reset();
    co_return co_await engine.execute(std::move(request), driver);
  }
  StepResult step = co_await flow->execute_step(std::move(request), driver, std::move(idempotency_key));
  report.replayed = step.replayed;
  report.error = std::move(step.error);
  co_return std::move(step.outcome);
}

}  // namespace

Task<Outcome> run_call(FlowSlot& slot, engine::Engine& engine, Request request, engine::Driver& driver,
                       std::optional<std::string> idempotency_key, CallReport& report) {
  if (!slot.flow_open()) return engine.execute(std::move(request), driver);
  return run_step(slot, engine, std::move(request), driver, std::move(idempotency_key), report);
}

TrovError forked_flow_error(const FlowSlot& slot) {
  return TrovError{ErrorCode::E040, "this handle's flow was entered by process " + std::to_string(slot.opener_pid()) +
                                        "; this process (" + std::to_string(::getpid()) +
                                        ") is a child of fork and does not hold it: its flow calls are refused. "
                                        "Enter flows in the child on a TrovCore made there."};
}

}  // namespace trovrun_core::flow

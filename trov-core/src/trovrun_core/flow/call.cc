#include "trovrun_core/flow/call.h"

#include "trovrun_core/flow/flow.h"

namespace trovrun_core::flow {

using namespace trov_core_api;
using engine::Task;

namespace {

Task<Outcome> run_step(FlowSlot& slot, engine::Engine& engine, Request request, engine::Driver& driver,
                       std::optional<std::string> idempotency_key, std::optional<bool>& replayed) {
  // The slot is held until the step's final record is written: steps are numbered,
  // run and journaled one at a time, in the order their calls arrived.
  FlowSlot::Guard held = co_await admit(slot, driver);
  FlowHandle* flow = slot.flow(held);
  if (flow == nullptr) {
    // The flow closed while this call waited: it runs as any call outside a flow,
    // and the next waiter need not wait for it.
    held.reset();
    co_return co_await engine.execute(std::move(request), driver);
  }
  StepResult step = co_await flow->execute_step(std::move(request), driver, std::move(idempotency_key));
  replayed = step.replayed;
  co_return std::move(step.outcome);
}

}  // namespace

Task<Outcome> run_call(FlowSlot& slot, engine::Engine& engine, Request request, engine::Driver& driver,
                       std::optional<std::string> idempotency_key, std::optional<bool>& replayed) {
  if (!slot.flow_open()) return engine.execute(std::move(request), driver);
  return run_step(slot, engine, std::move(request), driver, std::move(idempotency_key), replayed);
}

}  // namespace trovrun_core::flow

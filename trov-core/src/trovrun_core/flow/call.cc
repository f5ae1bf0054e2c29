#include "trovrun_core/flow/call.h"

namespace trovrun_core::flow {

using namespace trov_core_api;
using engine::Task;

namespace {

Task<Outcome> run_step(FlowSlot& slot, engine::Engine& engine, Request request, engine::Driver& driver) {
  FlowSlot::Guard held = co_await admit(slot, driver);
  // The flow may have closed while this call waited: it then runs as any call
  // outside a flow, and the next waiter need not wait for it.
  if (!slot.flow_open()) held.reset();
  co_return co_await engine.execute(std::move(request), driver);
}

}  // namespace

Task<Outcome> run_call(FlowSlot& slot, engine::Engine& engine, Request request, engine::Driver& driver) {
  if (!slot.flow_open()) return engine.execute(std::move(request), driver);
  return run_step(slot, engine, std::move(request), driver);
}

}  // namespace trovrun_core::flow

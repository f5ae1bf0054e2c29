// Settlement: the bookkeeping after the attempts.
#pragma once

#include "trovrun_core/engine/detail/breaker.h"
#include "trovrun_core/engine/detail/call.h"

namespace trovrun_core::engine {

// Moves the final result into the outcome, counts the success or failure, updates
// the target's breaker and sets the outcome's `breaker` to the state at this
// instant. A breaker transition is logged after the lock has been released.
void settle(Call& call, CallResult&& result, Breakers& breakers);

}  // namespace trovrun_core::engine

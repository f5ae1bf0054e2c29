// The attempt loop: runs the effect, classifies failures and builds the terminal
// error.
#pragma once

#include "trovrun_core/engine/call.h"
#include "trovrun_core/engine/task.h"

namespace trovrun_core::engine {

Task<CallResult> run_attempts(Call& call);

}  // namespace trovrun_core::engine

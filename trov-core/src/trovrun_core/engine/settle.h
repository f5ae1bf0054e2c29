// Settlement: the bookkeeping after the attempts, under one hold of the state lock.
#pragma once

#include "trovrun_core/engine/call.h"

namespace trovrun_core::engine {

void settle(Call& call, CallResult result);

}  // namespace trovrun_core::engine

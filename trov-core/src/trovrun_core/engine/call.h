// The working record of one call as it moves through the layers.
#pragma once

#include <optional>

#include "trov_core_api/json.h"
#include "trov_core_api/policy.h"
#include "trov_core_api/records.h"
#include "trov_core_api/result.h"
#include "trovrun_core/engine/driver.h"

namespace trovrun_core::engine {

class Engine;

struct Call {
  Engine& engine;
  const trov_core_api::Request& request;
  Driver& driver;
  trov_core_api::Outcome& outcome;
  std::optional<trov_core_api::TraceRef> trace;
  // Resolved once per call; the call keeps it to its end even if the policy changes.
  trov_core_api::ResolvedPolicy policy;
};

// What the attempt (or poll) loop ends with: the success payload or the terminal
// error of the call.
using CallResult = trov_core_api::Result<trov_core_api::Json, trov_core_api::OutcomeError>;

}  // namespace trovrun_core::engine

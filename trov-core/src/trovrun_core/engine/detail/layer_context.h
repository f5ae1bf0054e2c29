// What every layer may use besides its own per-target table: the engine's time and
// the hook through which it reports events.
#pragma once

#include <cstdint>
#include <string_view>

#include "trov_core_api/json.h"
#include "trovrun_core/engine/clock.h"
#include "trovrun_core/events/detail/event.h"

namespace trovrun_core::engine {

// Receives what the layers report of each call (call start and end, throttled,
// attempt, back-off, breaker transitions...) for the live event feed. The engine
// has none while the feed is off; every emission point checks for it, so a call
// without one builds nothing.
using events::EventHook;

struct LayerContext {
  const EngineClock& clock;
  uint64_t start_ms;            // the clock's reading when the engine was created
  EventHook* events = nullptr;  // owned by the engine; set at its construction, then fixed

  // Whole milliseconds since the engine was created.
  uint64_t now_ms() const {
    const uint64_t now = clock.now_ms();
    return now >= start_ms ? now - start_ms : 0;
  }
};

}  // namespace trovrun_core::engine

/*
 * Reports engine time in whole milliseconds: from a paused clock's virtual timeline, or as
 * steady_clock time since construction, clamped at zero.
 */
#include "trovrun_core/engine/clock.h"

namespace trovrun_core::engine {

EngineClock::EngineClock(bool paused)
    : start_(std::chrono::steady_clock::now()),
      timeline_(paused ? std::make_unique<VirtualTimeline>() : nullptr) {}

uint64_t EngineClock::now_ms() const {
  if (timeline_) return timeline_->now();
  auto d = std::chrono::steady_clock::now() - start_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void EngineClock::advance(uint64_t ms) {
  // Does nothing on a real clock.
  if (timeline_) timeline_->advance(ms);
}

}  // namespace trovrun_core::engine

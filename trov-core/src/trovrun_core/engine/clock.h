// The engine's millisecond clock: real (monotonic) or paused (virtual).
//
// Every engine wait, token bucket, breaker cooldown and cache expiry reads this
// clock, so a handle created paused runs all of them in virtual time. A paused
// clock's time and timers are its VirtualTimeline: a synchronous call's wait moves
// it forward at once, an asynchronous call's wait is a timer on it, and `advance`
// moves it on behalf of a test harness (firing the timers it passes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

// Instants on this clock are moved on with saturating_add.
#include "trovrun_core/engine/detail/saturating.h"
#include "trovrun_core/engine/virtual_timeline.h"

namespace trovrun_core::engine {

class EngineClock {
 public:
  // A real clock's zero is the moment of construction; a paused one starts at zero
  // and moves only when told to.
  explicit EngineClock(bool paused);
  EngineClock(const EngineClock&) = delete;
  EngineClock& operator=(const EngineClock&) = delete;

  bool is_paused() const { return timeline_ != nullptr; }

  // Whole milliseconds since the clock's zero, saturating.
  uint64_t now_ms() const;

  // Paused clocks only: move virtual time forward by `ms` (saturating), firing the
  // timers that fall due.
  void advance(uint64_t ms);

  // A paused clock's timeline; null on a real clock.
  VirtualTimeline* timeline() const { return timeline_.get(); }

 private:
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<VirtualTimeline> timeline_;  // set once, for paused clocks
};

}  // namespace trovrun_core::engine

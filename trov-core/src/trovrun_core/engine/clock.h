// The engine's millisecond clock: real (monotonic) or paused (virtual).
//
// Every engine wait, token bucket, breaker cooldown and cache expiry reads this
// clock, so a handle created paused runs all of them in virtual time: a wait moves
// the virtual clock forward at once instead of sleeping, and `advance` moves it on
// behalf of a test harness.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trovrun_core::engine {

class EngineClock {
 public:
  // A real clock's zero is the moment of construction; a paused one starts at zero
  // and moves only when told to.
  explicit EngineClock(bool paused);
  EngineClock(const EngineClock&) = delete;
  EngineClock& operator=(const EngineClock&) = delete;

  bool is_paused() const { return paused_; }

  // Whole milliseconds since the clock's zero, saturating.
  uint64_t now_ms() const;

  // Paused clocks only: move virtual time forward by `ms` (saturating).
  void advance(uint64_t ms);

 private:
  bool paused_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> virtual_ms_{0};
};

// a + b, clamped to the largest value instead of wrapping.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}

}  // namespace trovrun_core::engine

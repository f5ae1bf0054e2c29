#include "trovrun_core/engine/clock.h"

namespace trovrun_core::engine {

EngineClock::EngineClock(bool paused) : paused_(paused), start_(std::chrono::steady_clock::now()) {}

uint64_t EngineClock::now_ms() const {
  if (paused_) return virtual_ms_.load(std::memory_order_acquire);
  auto d = std::chrono::steady_clock::now() - start_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void EngineClock::advance(uint64_t ms) {
  uint64_t cur = virtual_ms_.load(std::memory_order_relaxed);
  while (!virtual_ms_.compare_exchange_weak(cur, saturating_add(cur, ms), std::memory_order_acq_rel)) {
  }
}

}  // namespace trovrun_core::engine

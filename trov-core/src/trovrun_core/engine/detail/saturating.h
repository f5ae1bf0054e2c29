// Millisecond arithmetic that clamps instead of wrapping: a wait or a deadline
// far in the future ends at the end of time, never in the past.
#pragma once

#include <cstdint>

namespace trovrun_core::engine {

// a + b, clamped to the largest value instead of wrapping.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}

}  // namespace trovrun_core::engine

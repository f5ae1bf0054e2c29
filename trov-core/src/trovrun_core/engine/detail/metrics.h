// Per-target counters: relaxed atomics, so counting never takes a lock once a call
// has found its target's entry.
#pragma once

#include <atomic>
#include <cstdint>

namespace trovrun_core::engine {

struct TargetMetrics {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> retries{0};
  std::atomic<uint64_t> successes{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<uint64_t> throttled{0};
};

// Counts one event. Relaxed: the counters order nothing else, and a report read
// while calls run shows each counter as it stands.
inline void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t read(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace trovrun_core::engine

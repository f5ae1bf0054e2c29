// Per-target counters.
#pragma once

#include <cstdint>

namespace trovrun_core::engine {

// Plain per-target counters. begin_call and settle raise them through bump, and the report reads
// them through read.
struct TargetMetrics {
  uint64_t calls = 0;
  uint64_t attempts = 0;
  uint64_t retries = 0;
  uint64_t successes = 0;
  uint64_t failures = 0;
  uint64_t cache_hits = 0;
  uint64_t throttled = 0;
};

}  // namespace trovrun_core::engine

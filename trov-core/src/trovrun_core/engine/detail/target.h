// What the engine keeps per target besides each layer's own table: the target's
// counters, where the target's state lives in the layers' tables, and its resolved
// policy, so that a call finds everything of its target with one look-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "trov_core_api/policy.h"
#include "trovrun_core/engine/detail/metrics.h"

namespace trovrun_core::engine {

struct TokenBucket;
struct Breaker;

struct TargetEntry {
  TargetMetrics metrics;
  // The target's token bucket and breaker, once a call has reached them (null
  // before). Their tables own them and guard them with their own locks; entries
  // are never removed, so an address once known stays valid.
  std::atomic<TokenBucket*> bucket{nullptr};
  std::atomic<Breaker*> breaker{nullptr};

  // The policy the target last resolved to and the policy store's generation then
  // (0: none yet): a call reuses it while the generation has not moved. Guarded by
  // the lock of the engine's table of targets, taken once per call anyway.
  uint64_t policy_generation = 0;
  std::shared_ptr<const trov_core_api::ResolvedPolicy> policy;
};

}  // namespace trovrun_core::engine

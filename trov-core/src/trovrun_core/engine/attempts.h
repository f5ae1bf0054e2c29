// The attempt loop: runs the effect up to the retry policy's attempt count, decides
// after each failure between retrying and giving up, sleeps the back-off, and builds
// the terminal error.
#pragma once

#include <cstdint>

#include "trovrun_core/engine/call.h"
#include "trovrun_core/engine/task.h"

namespace trovrun_core::engine {

// Runs attempts 1..call.retry.attempts. Adds to the outcome's `attempts` and
// `waits_ms` and to the target's attempts and retries counters as it goes (so a
// poll loop that runs it repeatedly keeps accumulating them).
Task<CallResult> run_attempts(Call& call);

// Maps `random` (any 64-bit value) onto [w/2, w], uniformly: the jittered form of a
// back-off wait w. Split from the draw so that its bounds can be checked exactly.
uint64_t jitter_between(uint64_t w, uint64_t random);

// The back-off wait after attempt `n` has failed: the schedule's wait, jittered when
// the schedule asks for it, and never shorter than the server's `retry_after_ms`.
uint64_t backoff_wait(const trov_core_api::RetryPolicy& retry, uint32_t n,
                      std::optional<uint64_t> retry_after_ms);

}  // namespace trovrun_core::engine

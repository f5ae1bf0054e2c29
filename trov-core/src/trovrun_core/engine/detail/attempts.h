// The attempt loop: runs the effect up to the retry policy's attempt count, decides
// after each failure between retrying and giving up, sleeps the back-off, and builds
// the terminal error.
//
// The loop's state lives in an AttemptLoop rather than in a coroutine frame, and its
// steps are plain functions, so that the same loop can be begun without any frame
// (Engine::advance, while every answer comes at once) and carried on by the
// coroutine below from wherever it stopped.
#pragma once

#include <cstdint>
#include <optional>

#include "trov_core_api/log.h"
#include "trovrun_core/engine/detail/call.h"
#include "trovrun_core/engine/task.h"

namespace trovrun_core::engine {

struct AttemptLoop {
  enum class Phase : uint8_t {
    Start,     // attempt `n` is next: not yet counted
    Waiting,   // counted and asked for; the driver answers later (attempt_suspend)
    Answered,  // `out` holds the driver's answer, not yet judged
    Backoff,   // judged and retried: `wait` ms to sleep before attempt n + 1
  };
  Phase phase = Phase::Start;
  uint32_t n = 1;
  uint32_t max = 1;  // the retry policy's attempt count, at least 1
  uint64_t wait = 0;
  std::optional<uint64_t> timeout_ms;  // attempt n's deadline, fixed when it was asked for
  AttemptOutput out;
  // Attempt n's span, open from the attempt's start until it is judged.
  std::optional<trov_core_api::log::Span> span;

  // A loop about to make its first attempt under the call's retry policy.
  void restart(const Call& call);
};

// Counts attempt `loop.n` (the outcome's `attempts`, the target's counter), reports
// it, opens its span, and fixes its deadline. Phase Start -> the caller asks the
// driver.
void begin_attempt(Call& call, AttemptLoop& loop);

// Judges the answer in `loop.out` (phase Answered). Returns the loop's result when it
// ends here; otherwise the back-off is decided, recorded (`waits_ms`, the retries
// counter, the event) and left in `loop.wait`, and the phase is Backoff. Either way
// the attempt's span is closed.
std::optional<CallResult> judge_attempt(Call& call, AttemptLoop& loop);

// Runs the loop from wherever `loop` stands to its end. Adds to the outcome's
// `attempts` and `waits_ms` and to the target's attempts and retries counters as it
// goes (so a poll loop that runs it repeatedly keeps accumulating them). `loop`
// must outlive the task.
Task<CallResult> run_attempts(Call& call, AttemptLoop& loop);

// Maps `random` (any 64-bit value) onto [w/2, w], uniformly: the jittered form of a
// back-off wait w. Split from the draw so that its bounds can be checked exactly.
uint64_t jitter_between(uint64_t w, uint64_t random);

// The back-off wait after attempt `n` has failed: the schedule's wait, jittered when
// the schedule asks for it, and never shorter than the server's `retry_after_ms`.
uint64_t backoff_wait(const trov_core_api::RetryPolicy& retry, uint32_t n,
                      std::optional<uint64_t> retry_after_ms);

}  // namespace trovrun_core::engine

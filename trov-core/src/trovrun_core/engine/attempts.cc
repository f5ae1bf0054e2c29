#include "trovrun_core/engine/detail/attempts.h"

#include <algorithm>

#include "trov_core_api/log.h"
#include "trov_core_api/random.h"
#include "trovrun_core/engine/clock.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

uint64_t jitter_between(uint64_t w, uint64_t random) {
  const uint64_t lo = w / 2;
  // span = w - lo + 1 is at most 2^63 + 1, so it cannot wrap. The high half of the
  // 128-bit product maps random onto [0, span) without a division.
  const uint64_t span = w - lo + 1;
  const auto pick = static_cast<uint64_t>((static_cast<unsigned __int128>(random) * span) >> 64);
  return lo + pick;
}

uint64_t backoff_wait(const RetryPolicy& retry, uint32_t n, std::optional<uint64_t> retry_after_ms) {
  ScheduleWait s = retry.schedule.wait_and_jitter(n);
  uint64_t w = s.wait_ms;
  if (s.jitter && w > 0) w = jitter_between(w, thread_random());
  // The server's requested delay is a floor: honoured beyond the schedule's cap, and
  // jitter never shortens it.
  if (retry_after_ms) w = std::max(w, *retry_after_ms);
  return w;
}

namespace {

// The code of a failed attempt that ends the loop, or nothing when it is retried.
// Rule order matters: a non-retryable class wins over exhaustion, and exhaustion
// over the idempotency refusal.
std::optional<ErrorCode> terminal_code(const Call& call, const AttemptError& err, bool timed_out,
                                       uint32_t n, uint32_t max) {
  std::optional<ErrorCode> code;
  if (!call.retry->is_retryable(err.cls, err.http_status)) {
    code = ErrorCode::E015;
  } else if (n >= max) {
    code = ErrorCode::E010;
  } else if (!call.request.idempotent) {
    return ErrorCode::E014;  // a timeout never turns a refusal into E011
  }
  if (code && timed_out) code = ErrorCode::E011;
  return code;
}

// The per-attempt deadline: only an idempotent call with a policy timeout has one,
// and a deadline past the end of the clock is no deadline.
std::optional<uint64_t> attempt_timeout(const Call& call) {
  if (!call.policy->timeout || !call.request.idempotent) return std::nullopt;
  if (saturating_add(call.ctx.now_ms(), *call.policy->timeout) == UINT64_MAX) return std::nullopt;
  return *call.policy->timeout;
}

}  // namespace

void AttemptLoop::restart(const Call& call) {
  phase = Phase::Start;
  n = 1;
  max = std::max<uint32_t>(call.retry->attempts, 1);
  wait = 0;
}

void begin_attempt(Call& call, AttemptLoop& loop) {
  const uint32_t n = loop.n;
  if (call.outcome.attempts != UINT32_MAX) call.outcome.attempts += 1;
  bump(call.metrics->attempts);
  emit(call, [&] { return events::Event::attempt_start(call.outcome.trace_id, call.request.target, n); });
  log::Span& span = loop.span.emplace(log::Level::Debug, log::kEngine, "trov.attempt");
  span.record("attempt", n);
  loop.timeout_ms = attempt_timeout(call);
  // The driver fills in the result; the rest is set afresh for each attempt.
  loop.out.timed_out = false;
  loop.out.want_json = call.want_json;
}

std::optional<CallResult> judge_attempt(Call& call, AttemptLoop& loop) {
  const uint32_t n = loop.n;
  log::Span& span = *loop.span;
  // The span closes (and is logged) once the attempt is judged, before anything
  // that follows it.
  struct Close {
    std::optional<log::Span>& span;
    ~Close() { span.reset(); }
  } close{loop.span};
  AttemptOutput& out = loop.out;
  if (auto* ok = std::get_if<AttemptOk>(&out.result)) {
    span.record("result", "ok");
    return CallResult(std::move(ok->payload));
  }
  auto& err = std::get<AttemptError>(out.result);
  if (span.active()) {
    span.record("result", "error");
    span.record("class", std::string(to_string(err.cls)));
    if (err.http_status) span.record("http_status", *err.http_status);
  }
  emit(call, [&] {
    return events::Event::attempt_error(call.outcome.trace_id, call.request.target, n, to_string(err.cls),
                                        err.http_status, err.message);
  });

  if (auto code = terminal_code(call, err, out.timed_out, n, loop.max)) {
    return CallResult(unexpected(terminal_attempt_error(call.request.op, call.trace, *code, err, n, loop.max)));
  }

  const uint64_t wait = backoff_wait(*call.retry, n, err.retry_after_ms);
  span.record("wait_ms", wait);
  loop.span.reset();
  call.outcome.waits_ms.push_back(wait);
  bump(call.metrics->retries);
  emit(call, [&] { return events::Event::backoff(call.outcome.trace_id, call.request.target, n, wait); });
  loop.wait = wait;
  loop.phase = AttemptLoop::Phase::Backoff;
  return std::nullopt;
}

namespace {

// Asks the driver for attempt `loop.n` into `loop.out`; `asked`: the driver has
// already said it answers later, so it is only told where to resume.
struct AskAttempt {
  Driver& driver;
  AttemptLoop& loop;
  bool asked;
  bool await_ready() { return !asked && driver.attempt_ready(loop.n, loop.timeout_ms, loop.out); }
  bool await_suspend(std::coroutine_handle<> h) {
    return driver.attempt_suspend(loop.n, loop.timeout_ms, loop.out, h);
  }
  void await_resume() const noexcept {}
};

}  // namespace

Task<CallResult> run_attempts(Call& call, AttemptLoop& loop) {
  using Phase = AttemptLoop::Phase;
  while (true) {
    if (loop.phase == Phase::Start || loop.phase == Phase::Waiting) {
      const bool asked = loop.phase == Phase::Waiting;
      if (!asked) begin_attempt(call, loop);
      loop.phase = Phase::Waiting;
      co_await AskAttempt{call.driver, loop, asked};
      loop.phase = Phase::Answered;
    }
    if (loop.phase == Phase::Answered) {
      if (std::optional<CallResult> result = judge_attempt(call, loop)) co_return std::move(*result);
    }
    // Phase::Backoff
    co_await sleep(call.driver, loop.wait);
    ++loop.n;
    loop.phase = Phase::Start;
  }
}

}  // namespace trovrun_core::engine

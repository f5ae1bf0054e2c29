#include "trovrun_core/engine/attempts.h"

#include "trov_core_api/log.h"
#include "trovrun_core/engine/engine.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

Task<CallResult> run_attempts(Call& call) {
  const uint32_t max = 1;
  const uint32_t n = 1;
  call.outcome.attempts += 1;
  call.engine.with_state([&](State& s) { s.metrics_for(call.request.target).attempts += 1; });

  log::Span span(log::Level::Debug, log::kEngine, "trov.attempt", {{"attempt", n}});
  AttemptOutput out = co_await attempt(call.driver, n, std::nullopt);
  if (auto* ok = std::get_if<AttemptOk>(&out.result)) {
    span.record("result", "ok");
    co_return std::move(ok->payload);
  }
  const auto& err = std::get<AttemptError>(out.result);
  span.record("result", "error");
  span.record("class", std::string(to_string(err.cls)));
  if (err.http_status) span.record("http_status", *err.http_status);
  co_return unexpected(terminal_attempt_error(call.request.op, call.trace, ErrorCode::E015, err, n, max));
}

}  // namespace trovrun_core::engine

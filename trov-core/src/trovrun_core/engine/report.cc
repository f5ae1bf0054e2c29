// The deterministic report of the per-target counters.
#include "trovrun_core/engine/engine.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

Json Engine::report() {
  const uint64_t now = elapsed_ms();
  Json targets = Json::object();
  with_state([&](State& s) {
    for (const auto& [target, m] : s.metrics) {
      auto breaker = s.breakers.find(target);
      targets[target] = Json{
          {"attempts", m.attempts},
          {"breaker_opens", breaker == s.breakers.end() ? 0 : breaker->second.opens},
          {"breaker_state", std::string(to_string(s.breaker_state(target, now)))},
          {"cache_hits", m.cache_hits},
          {"calls", m.calls},
          {"failures", m.failures},
          {"retries", m.retries},
          {"successes", m.successes},
          {"throttled", m.throttled},
      };
    }
  });
  return Json{{"clock_ms", now}, {"targets", std::move(targets)}, {"v", 1u}};
}

}  // namespace trovrun_core::engine

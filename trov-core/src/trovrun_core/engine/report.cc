// The deterministic report of the per-target counters.
#include "trovrun_core/engine/engine.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

Json Engine::report() const {
  const uint64_t now = elapsed_ms();
  // The counters first, under the counters' table lock; the breakers after it,
  // one target at a time under theirs (never both locks at once).
  Json targets = Json::object();
  targets_.for_each([&](const std::string& target, const TargetEntry& e) {
    const TargetMetrics& m = e.metrics;
    targets[target] = Json{
        {"attempts", read(m.attempts)},   {"cache_hits", read(m.cache_hits)},
        {"calls", read(m.calls)},         {"failures", read(m.failures)},
        {"retries", read(m.retries)},     {"successes", read(m.successes)},
        {"throttled", read(m.throttled)},
    };
  });
  for (auto& [target, counters] : targets.items()) {
    counters["breaker_opens"] = breakers_.opens(target);
    counters["breaker_state"] = std::string(to_string(breakers_.state(target, now)));
  }
  return Json{{"clock_ms", now}, {"targets", std::move(targets)}, {"v", 1u}};
}

}  // namespace trovrun_core::engine

/*
 * Decides whether a failed attempt is retried and gives each cache and flow enum its lowercase
 * name. is_retryable maps a non-HTTP error class to the matching condition kind in `on`. For an
 * HTTP failure it first looks for an exact status condition, then for a 4xx or 5xx class
 * condition. Each to_string returns its name from a switch or a two-way test.
 */
#include "trov_core_api/policy.h"

#include <algorithm>

namespace trov_core_api {

RetryPolicy RetryPolicy::default_policy() { return RetryPolicy{}; }

// Example with the default `on`: Http 503 is not listed but is 5xx, so it is retried. Http 429 is
// listed. Http 404 is neither listed nor covered by a Class4xx condition, so it is not retried.
bool RetryPolicy::is_retryable(ErrorClass cls, std::optional<uint16_t> status) const {
  using K = Condition::Kind;
  auto has = [this](K kind) {
    return std::any_of(on.begin(), on.end(), [kind](const Condition& c) { return c.kind == kind; });
  };
  switch (cls) {
    case ErrorClass::Conn: return has(K::Conn);
    case ErrorClass::Timeout: return has(K::Timeout);
    case ErrorClass::Cancelled: return has(K::Cancelled);
    case ErrorClass::Other: return has(K::Other);
    case ErrorClass::Http: break;
  }
  // An HTTP failure with no status is never retried, even when `on` holds a class condition.
  if (!status) return false;
  const uint16_t s = *status;
  const bool listed = std::any_of(on.begin(), on.end(), [s](const Condition& c) {
    return c.kind == K::Status && c.status == s;
  });
  if (s >= 400 && s <= 499) return listed || has(K::Class4xx);
  if (s >= 500 && s <= 599) return listed || has(K::Class5xx);
  // A status outside 400–599, such as 302, is retried only when it is listed exactly.
  return listed;
}

std::string_view to_string(CacheScope v) {
  // Any value other than Memory reads as "persistent".
  return v == CacheScope::Memory ? "memory" : "persistent";
}

std::string_view to_string(CacheMode v) {
  switch (v) {
    case CacheMode::Always: return "always";
    case CacheMode::Dev: return "dev";
    case CacheMode::Off: return "off";
  }
  // Reached only for a value outside the named enumerators.
  return "always";
}

std::string_view to_string(CacheKeySource v) { return v == CacheKeySource::Args ? "args" : "url"; }

std::string_view to_string(NondeterminismResponse v) {
  switch (v) {
    case NondeterminismResponse::Fail: return "fail";
    case NondeterminismResponse::Warn: return "warn";
    case NondeterminismResponse::Branch: return "branch";
  }
  return "fail";
}

std::string_view to_string(OnBusy v) { return v == OnBusy::Skip ? "skip" : "wait"; }

}  // namespace trov_core_api

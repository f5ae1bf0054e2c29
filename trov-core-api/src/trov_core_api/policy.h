// The typed policy document: the one piece of configuration the core accepts.
//
// Every record mirrors a section of the document; an optional field is a key that
// may be absent (or null). Reading a JSON document into these records is
// policy_reader.h; choosing which sections apply to a call is Policy::resolve and
// Policy::resolve_target (resolve.cc).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov_core_api/grammar.h"
#include "trov_core_api/records.h"

namespace trov_core_api {

struct RetryPolicy {
  uint32_t attempts = 3;  // total attempts, the first one included
  Schedule schedule = Schedule::default_schedule();
  std::vector<Condition> on = {
      Condition::of(Condition::Kind::Conn), Condition::of(Condition::Kind::Timeout),
      Condition::http_status(429), Condition::of(Condition::Kind::Class5xx)};

  // 3 attempts, exp(200ms, x2, max 30s, jitter), on conn, timeout, 429, 5xx.
  static RetryPolicy default_policy();

  // Whether a failed attempt of this class (and HTTP status, for class http) is
  // retried under `on`. The order of `on` does not matter.
  bool is_retryable(ErrorClass cls, std::optional<uint16_t> status) const;

  bool operator==(const RetryPolicy&) const = default;
};

// Count mode when `failures` is set; rate mode when `window` and `failure_rate`
// are (min_calls optional). The reader guarantees one of the two, or neither.
struct BreakerPolicy {
  std::optional<uint64_t> failures;
  DurationMs cooldown = 15000;
  std::optional<DurationMs> window;
  std::optional<double> failure_rate;  // 0 < x <= 1
  std::optional<uint32_t> min_calls;
  bool operator==(const BreakerPolicy&) const = default;
};

enum class CacheScope : uint8_t { Memory, Persistent };
enum class CacheMode : uint8_t { Always, Dev, Off };
enum class CacheKeySource : uint8_t { Args, Url };

struct CachePolicy {
  std::optional<DurationMs> ttl;
  CacheScope scope = CacheScope::Memory;
  CacheMode mode = CacheMode::Always;
  CacheKeySource key = CacheKeySource::Args;
  bool operator==(const CachePolicy&) const = default;
};

struct IdempotencyPolicy {
  std::string header;
  bool operator==(const IdempotencyPolicy&) const = default;
};

// Polling stops when the response's `field` holds one of the `terminal` values.
// Both are non-empty after reading.
struct PollUntil {
  std::string field;
  std::vector<std::string> terminal;
  bool operator==(const PollUntil&) const = default;
};

struct PollPolicy {
  DurationMs interval = 0;  // nonzero after reading
  DurationMs deadline = 0;
  PollUntil until;
  bool operator==(const PollPolicy&) const = default;
};

// The layers of one target (also of defaults.outbound and defaults.llm).
struct TargetPolicy {
  std::optional<DurationMs> timeout;
  std::optional<RetryPolicy> retry;
  std::optional<BreakerPolicy> breaker;
  std::optional<Rate> rate;
  std::optional<CachePolicy> cache;
  std::optional<IdempotencyPolicy> idempotency;
  std::optional<PollPolicy> poll;
  // Not interpreted by the core; the front end reads them from the raw document.
  std::optional<std::vector<std::string>> fallback;
  std::optional<std::string> budget;
  bool operator==(const TargetPolicy&) const = default;
};

struct Defaults {
  std::optional<TargetPolicy> outbound;
  std::optional<TargetPolicy> llm;  // consulted before `outbound` for "llm:" targets
  bool operator==(const Defaults&) const = default;
};

enum class NondeterminismResponse : uint8_t { Fail, Warn, Branch };
enum class OnBusy : uint8_t { Skip, Wait };
// What a flow's step must survive once it is reported done: a crash of the process
// ("process"), or a power cut too ("power": each step synced).
enum class FlowDurability : uint8_t { Process, Power };

struct FlowMatchRule {
  std::vector<std::string> argv;
  bool operator==(const FlowMatchRule&) const = default;
};

struct FlowsPolicy {
  std::vector<std::string> entrypoints;
  NondeterminismResponse on_nondeterminism = NondeterminismResponse::Fail;
  OnBusy on_busy = OnBusy::Skip;
  FlowDurability durability = FlowDurability::Process;
  std::optional<std::map<std::string, FlowMatchRule>> match;
  bool operator==(const FlowsPolicy&) const = default;
};

struct TelemetryPolicy {
  std::optional<std::string> otlp_endpoint;
  bool console = true;
  bool operator==(const TelemetryPolicy&) const = default;
};

// The layers that apply to one call, each taken whole from the first source that
// sets it (the target's entry, then defaults.llm for "llm:" targets, then
// defaults.outbound). An owned copy: it does not refer back into the policy.
struct ResolvedPolicy {
  std::optional<DurationMs> timeout;
  std::optional<RetryPolicy> retry;
  std::optional<BreakerPolicy> breaker;
  std::optional<Rate> rate;
  std::optional<CachePolicy> cache;
  std::optional<IdempotencyPolicy> idempotency;
  std::optional<PollPolicy> poll;
  bool operator==(const ResolvedPolicy&) const = default;
};

struct Policy {
  Defaults defaults;
  std::map<std::string, TargetPolicy> target;  // byte-wise key order
  std::optional<FlowsPolicy> flows;
  std::optional<JournalLocation> journal;
  std::optional<TelemetryPolicy> telemetry;

  // The layers for a call to `target`.
  ResolvedPolicy resolve(std::string_view target) const;

  // The target key an outbound HTTP request belongs to: an LLM provider key for a
  // known LLM host, else an exact bare-host key, else the most specific matching
  // outbound pattern, else the host itself. Never fails.
  std::string resolve_target(std::optional<std::string_view> method, std::string_view host,
                             std::optional<std::string_view> scheme,
                             std::optional<uint16_t> port,
                             std::optional<std::string_view> path) const;

  // (host, provider) pairs, in lookup order; the same for every policy.
  static const std::vector<std::pair<std::string, std::string>>& known_llm_hosts();

  bool operator==(const Policy&) const = default;
};

std::string_view to_string(CacheScope v);
std::string_view to_string(CacheMode v);
std::string_view to_string(CacheKeySource v);
std::string_view to_string(NondeterminismResponse v);
std::string_view to_string(OnBusy v);

}  // namespace trov_core_api

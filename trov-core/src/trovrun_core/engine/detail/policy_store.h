// The handle's policy: the typed policy the calls resolve against and the raw
// document the layer reader returns, replaced whole by `configure`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov_core_api/mutex.h"
#include "trov_core_api/error_code.h"
#include "trov_core_api/json.h"
#include "trov_core_api/policy.h"
#include "trov_core_api/result.h"

namespace trovrun_core::engine {

class PolicyStore {
 public:
  // Reads `document`, logs its warnings, then swaps the typed policy and the raw
  // document. A document that does not fit changes nothing.
  trov_core_api::Status<trov_core_api::TrovError> configure(const trov_core_api::Json& document);

  // The second half of `configure`, for a document already read into `policy`:
  // logs the policy's warnings, then swaps the typed policy and the raw document.
  void install(trov_core_api::Policy policy, const trov_core_api::Json& document);

  // A call's layers: resolved once per target and policy, then shared by every call
  // to that target until the next `configure` (a call keeps what it got to its end).
  // `generation`, when given, receives the generation of the policy resolved.
  std::shared_ptr<const trov_core_api::ResolvedPolicy> resolve(std::string_view target,
                                                               uint64_t* generation = nullptr) const;

  // Goes up by one each time a policy is installed (starting at 1): a resolution
  // made under the current generation is still the policy's answer.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The raw layer reader: `key` of the first section (target entry, then
  // defaults.llm for "llm:" targets, then defaults.outbound) that has it, exactly as
  // written (even null); null when none has it.
  trov_core_api::Json layer(std::string_view target, std::string_view key) const;

  std::string resolve_target(std::optional<std::string_view> method, std::string_view host,
                             std::optional<std::string_view> scheme, std::optional<uint16_t> port,
                             std::optional<std::string_view> path) const;
  std::optional<std::string> telemetry_otlp_endpoint() const;
  trov_core_api::NondeterminismResponse nondeterminism_response() const;
  trov_core_api::FlowDurability flow_durability() const;

 private:
  // Each lock is held for one short read or one swap, never together: a call
  // resolving between the two swaps of `configure` sees the old or the new typed
  // policy in full.
  mutable trov_core_api::SharedMutex policy_mu_;
  trov_core_api::Policy policy_ TROV_GUARDED_BY(policy_mu_);
  // What `policy_` resolves to per target, filled on first use and emptied when the
  // policy changes (entries are added under the exclusive lock). Grows with the
  // number of distinct targets, as the counters do.
  mutable std::map<std::string, std::shared_ptr<const trov_core_api::ResolvedPolicy>, std::less<>> resolved_
      TROV_GUARDED_BY(policy_mu_);
  std::atomic<uint64_t> generation_{1};  // written under policy_mu_, read without it
  mutable trov_core_api::SharedMutex raw_mu_;
  trov_core_api::Json raw_policy_ TROV_GUARDED_BY(raw_mu_);  // null until the first configure
};

}  // namespace trovrun_core::engine

/*
 * Keeps the current policy and its raw JSON document, each under its own lock. It also caches one
 * resolved policy per target. Each install logs the policy's warnings, then replaces the policy,
 * empties the cache and advances a generation counter under the policy lock. After that it
 * replaces the raw document under the raw lock. resolve returns a cached or newly resolved policy
 * together with the generation it belongs to, so callers can tell when their copy has gone stale.
 * layer answers from the raw document, and the remaining getters read the installed policy, using
 * defaults when a section is absent.
 */
#include "trovrun_core/engine/detail/policy_store.h"

#include "trov_core_api/log.h"
#include "trov_core_api/policy_reader.h"

#include <mutex>

namespace trovrun_core::engine {

using namespace trov_core_api;

Status<TrovError> PolicyStore::configure(const Json& document) {
  auto policy = read_policy(document);
  if (!policy) return unexpected(TrovError{ErrorCode::E001, policy.error().display()});
  install(std::move(*policy), document);
  return Ok{};
}

void PolicyStore::install(Policy policy, const Json& document) {
  // Warnings are logged before any lock is taken, so no log record is written while a lock is
  // held.
  for (const std::string& warning : inert_breaker_knob_warnings(policy)) {
    log::write(log::Level::Warn, log::kEngine, warning);
  }
  for (const std::string& warning : shadowed_llm_host_warnings(policy)) {
    log::write(log::Level::Warn, log::kEngine, warning);
  }
  {
    trov_core_api::WriterLock lock(policy_mu_);
    policy_ = std::move(policy);
    resolved_.clear();
    // The generation is bumped inside the same write lock that empties the cache. A reader holding
    // the lock therefore sees a generation that matches the cache's contents.
    generation_.fetch_add(1, std::memory_order_release);
  }
  {
    trov_core_api::WriterLock lock(raw_mu_);
    raw_policy_ = document;
  }
}

std::shared_ptr<const ResolvedPolicy> PolicyStore::resolve(std::string_view target, uint64_t* generation) const {
  {
    trov_core_api::ReaderLock lock(policy_mu_);
    if (generation != nullptr) *generation = generation_.load(std::memory_order_relaxed);
    if (auto it = resolved_.find(target); it != resolved_.end()) return it->second;
  }
  // Another thread may have resolved this target between the read lock and the write lock, so the
  // lookup is repeated before the policy is built.
  trov_core_api::WriterLock lock(policy_mu_);
  if (generation != nullptr) *generation = generation_.load(std::memory_order_relaxed);
  if (auto it = resolved_.find(target); it != resolved_.end()) return it->second;
  // Made before it is stored: a failure leaves no empty entry behind.
  auto resolved = std::make_shared<const ResolvedPolicy>(policy_.resolve(target));
  resolved_.emplace(std::string(target), resolved);
  return resolved;
}

Json PolicyStore::layer(std::string_view target, std::string_view key) const {
  trov_core_api::ReaderLock lock(raw_mu_);
  if (!raw_policy_.is_object()) return nullptr;
  // Keys with embedded NULs or other oddities are looked up exactly as given.
  const std::string k(key);
  auto member = [&](const Json& section) -> const Json* {
    if (!section.is_object()) return nullptr;
    auto it = section.find(k);
    return it == section.end() ? nullptr : &*it;
  };
  // The lookup order is the target's own entry, then defaults.llm for targets starting with
  // "llm:", then defaults.outbound. For example, target "llm:a" with key "timeout" tries
  // target["llm:a"].timeout, then defaults.llm.timeout, then defaults.outbound.timeout, and
  // returns null if all three are absent.
  if (auto t = raw_policy_.find("target"); t != raw_policy_.end() && t->is_object()) {
    if (auto entry = t->find(std::string(target)); entry != t->end()) {
      if (const Json* v = member(*entry)) return *v;
    }
  }
  auto defaults = raw_policy_.find("defaults");
  if (defaults == raw_policy_.end() || !defaults->is_object()) return nullptr;
  if (target.substr(0, 4) == "llm:") {
    if (auto llm = defaults->find("llm"); llm != defaults->end()) {
      if (const Json* v = member(*llm)) return *v;
    }
  }
  if (auto out = defaults->find("outbound"); out != defaults->end()) {
    if (const Json* v = member(*out)) return *v;
  }
  return nullptr;
}

std::string PolicyStore::resolve_target(std::optional<std::string_view> method, std::string_view host,
                                   std::optional<std::string_view> scheme,
                                   std::optional<uint16_t> port,
                                   std::optional<std::string_view> path) const {
  trov_core_api::ReaderLock lock(policy_mu_);
  return policy_.resolve_target(method, host, scheme, port, path);
}

std::optional<std::string> PolicyStore::telemetry_otlp_endpoint() const {
  trov_core_api::ReaderLock lock(policy_mu_);
  if (!policy_.telemetry) return std::nullopt;
  return policy_.telemetry->otlp_endpoint;
}

NondeterminismResponse PolicyStore::nondeterminism_response() const {
  trov_core_api::ReaderLock lock(policy_mu_);
  // Without a flows section, the answer is Fail.
  return policy_.flows ? policy_.flows->on_nondeterminism : NondeterminismResponse::Fail;
}

trov_core_api::FlowDurability PolicyStore::flow_durability() const {
  trov_core_api::ReaderLock lock(policy_mu_);
  // Without a flows section, durability is Process.
  return policy_.flows ? policy_.flows->durability : trov_core_api::FlowDurability::Process;
}

}  // namespace trovrun_core::engine

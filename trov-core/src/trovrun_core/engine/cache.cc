/*
 * Decides per call whether and where a result is cached, keeps memory-scope entries in a
 * mutex-guarded map that is indexed a second time by expiry instant, and supplies the chain's hit,
 * store and event steps for both scopes. plan_cache runs first. Its plan then picks
 * serve_from_cache or serve_from_persistent before admission, and after settlement of a miss it
 * picks fill_cache or write_persistent. Both hit paths end in serve_hit, so an outcome and its
 * counters look the same whichever scope answered. entries_ and expiry_ are kept in step under
 * mu_: each entry owns exactly one expiry node, which points back at the entry's map key.
 */
#include "trovrun_core/engine/detail/cache.h"

#include <utility>

#include "trov_core_api/log.h"
#include "trov_journal/payload.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

CachePlan plan_cache(const ResolvedPolicy& policy, const Request& request, bool journal_attached) {
  CachePlan plan;
  const auto& cache = policy.cache;
  // Any missing piece returns the default plan with scope None, which the chain reads as not
  // cached. A ttl of zero passes this test, and such an entry expires at the very instant it is
  // stored.
  if (!cache || !cache->ttl || cache->mode == CacheMode::Off || !request.args_hash) return plan;
  plan.ttl_ms = *cache->ttl;
  // A persistent section with no journal attached falls back to memory, so the result is still
  // cached for this process.
  if (cache->scope == CacheScope::Persistent && journal_attached) {
    plan.scope = CachePlan::Scope::Persistent;
    plan.persistent_key = persistent_cache_key(request.target, *request.args_hash);
  } else {
    plan.scope = CachePlan::Scope::Memory;
  }
  return plan;
}

std::string persistent_cache_key(std::string_view target, std::string_view args_hash) {
  std::string key;
  // Reserves the exact length, so a key such as "svc.get" with hash "ab12" becomes "svc.get#ab12"
  // in one allocation.
  key.reserve(target.size() + 1 + args_hash.size());
  key.append(target).append(1, '#').append(args_hash);
  return key;
}

MemoryCache::Value MemoryCache::lookup(std::string_view target, std::string_view args_hash, uint64_t now) {
  trov_core_api::MutexLock lock(mu_);
  auto it = entries_.find(KeyView{target, args_hash});
  if (it == entries_.end()) return nullptr;
  // An entry is live only while now is strictly below its expiry. An entry stored at 100 with a
  // ttl of 50 still answers at 149 and is removed at 150.
  if (now >= it->second.expiry->first) {
    erase_locked(it);
    return nullptr;
  }
  return it->second.value;
}

void MemoryCache::store(std::string_view target, std::string_view args_hash, Value value, uint64_t now,
                        uint64_t ttl_ms) {
  // Saturates instead of wrapping. With now close to UINT64_MAX, a large ttl would otherwise wrap
  // to a small instant and the entry would be expired at once.
  const uint64_t expires_at = ttl_ms > UINT64_MAX - now ? UINT64_MAX : now + ttl_ms;
  // Values dropped here are released after the lock (they may be large).
  Value replaced;
  {
    trov_core_api::MutexLock lock(mu_);
    // Sweeps from the front of the expiry order, so the cost grows with the number of expired
    // entries, not with the cache size. The <= matches lookup's rule that an entry has expired at
    // its own instant.
    while (!expiry_.empty() && expiry_.begin()->first <= now) {
      auto it = entries_.find(*expiry_.begin()->second);
      erase_locked(it);
    }
    // If the key already exists, its old expiry node is removed and its old value moves into
    // replaced. That value is released only when the function returns, after the lock is gone.
    auto [it, inserted] = entries_.try_emplace(Key{std::string(target), std::string(args_hash)});
    if (!inserted) {
      expiry_.erase(it->second.expiry);
      replaced = std::move(it->second.value);
    }
    it->second.value = std::move(value);
    // The node stores the address of the map's own key. That address stays valid because
    // unordered_map nodes keep their place on rehash.
    it->second.expiry = expiry_.emplace(expires_at, &it->first);
  }
}

// The caller must hold mu_. The expiry node is erased first, while the entry that holds its
// iterator still exists.
void MemoryCache::erase_locked(Map::iterator it) {
  expiry_.erase(it->second.expiry);
  entries_.erase(it);
}

size_t MemoryCache::size() const {
  trov_core_api::MutexLock lock(mu_);
  return entries_.size();
}

namespace {

std::string_view scope_name(const CachePlan& plan) {
  return plan.scope == CachePlan::Scope::Persistent ? "persistent" : "memory";
}

void warn(std::string_view message, const Call& call, const char* field, std::string text) {
  // When warnings are disabled, the field list is never built.
  if (!log::enabled(log::Level::Warn, log::kEngine)) return;
  log::write(log::Level::Warn, log::kEngine, message, {{"target", call.request.target}, {field, std::move(text)}});
}

// A hit's outcome and counters, the same for both scopes.
void serve_hit(Call& call, Payload payload, const Breakers& breakers, std::string_view scope) {
  Outcome& o = call.outcome;
  o.ok = true;
  o.payload.emplace(std::move(payload));
  o.from_cache = true;
  // The breaker state is read at the moment of the hit, because a hit never goes through
  // admission.
  o.breaker = breakers.state(call.request.target, call.ctx.now_ms());
  bump(call.metrics->successes);
  bump(call.metrics->cache_hits);
  if (log::enabled(log::Level::Debug, log::kEngine)) {
    log::write(log::Level::Debug, log::kEngine, "cache hit",
               {{"target", call.request.target}, {"scope", std::string(scope)}});
  }
}

}  // namespace

bool serve_from_cache(Call& call, MemoryCache& cache, const Breakers& breakers) {
  // Dereferencing args_hash relies on plan_cache, which returns no plan for a request without one.
  MemoryCache::Value value = cache.lookup(call.request.target, *call.request.args_hash, call.ctx.now_ms());
  if (!value) return false;
  serve_hit(call, Payload(std::move(value)), breakers, "memory");  // shared, not copied: entries never change
  return true;
}

bool serve_from_persistent(Call& call, const CachePlan& plan, trov_journal::Journal* journal,
                           const Breakers& breakers) {
  if (journal == nullptr) return false;
  auto stored = journal->get_cache(trov_journal::CacheKey(plan.persistent_key));
  if (!stored) {
    warn("persistent cache read failed; serving live", call, "error", stored.error().display());
    return false;
  }
  // A read that succeeds but finds no entry is a quiet miss, with no warning.
  if (!*stored) return false;
  auto value = trov_journal::decode_cache_payload(**stored);
  if (!value) {
    warn("persistent cache entry undecodable; serving live", call, "reason", std::move(value).error());
    return false;
  }
  serve_hit(call, Payload(std::move(value).value()), breakers, "persistent");
  return true;
}

void write_persistent(Call& call, const CachePlan& plan, trov_journal::Journal* journal) {
  const Outcome& o = call.outcome;
  // Only a successful outcome with a payload is written, so failures are never cached.
  if (journal == nullptr || !o.ok || !o.payload) return;
  auto bytes = trov_journal::encode_cache_payload(o.payload->json());
  if (!bytes) {
    warn("persistent cache encode failed; entry not stored", call, "error", std::move(bytes).error());
    return;
  }
  auto written = journal->put_cache(trov_journal::CacheKey(plan.persistent_key), *bytes,
                                    trov_journal::TtlMs(plan.ttl_ms));
  if (!written) warn("persistent cache write failed; entry not stored", call, "error", written.error().display());
}

void fill_cache(Call& call, const CachePlan& plan, MemoryCache& cache) {
  Outcome& o = call.outcome;
  if (!o.ok || !o.payload) return;
  // The stored value shares the outcome's payload. Its expiry counts from the clock at settlement,
  // not from the earlier lookup.
  cache.store(call.request.target, *call.request.args_hash, o.payload->share(), call.ctx.now_ms(), plan.ttl_ms);
}

void emit_cache(const Call& call, const CachePlan& plan, bool hit) {
  emit(call, [&] {
    return events::Event::cache(hit, call.outcome.trace_id, call.request.target, scope_name(plan));
  });
}

}  // namespace trovrun_core::engine

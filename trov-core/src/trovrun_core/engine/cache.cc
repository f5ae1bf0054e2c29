#include "trovrun_core/engine/cache.h"

#include <utility>

#include "trov_core_api/log.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

CachePlan plan_cache(const ResolvedPolicy& policy, const Request& request, bool journal_attached) {
  CachePlan plan;
  const auto& cache = policy.cache;
  if (!cache || !cache->ttl || cache->mode == CacheMode::Off || !request.args_hash) return plan;
  plan.ttl_ms = *cache->ttl;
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
  key.reserve(target.size() + 1 + args_hash.size());
  key.append(target).append(1, '#').append(args_hash);
  return key;
}

MemoryCache::Value MemoryCache::lookup(std::string_view target, std::string_view args_hash, uint64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(KeyView{target, args_hash});
  if (it == entries_.end()) return nullptr;
  if (now >= it->second.expiry->first) {
    erase_locked(it);
    return nullptr;
  }
  return it->second.value;
}

void MemoryCache::store(std::string_view target, std::string_view args_hash, Value value, uint64_t now,
                        uint64_t ttl_ms) {
  const uint64_t expires_at = ttl_ms > UINT64_MAX - now ? UINT64_MAX : now + ttl_ms;
  // Values dropped here are released after the lock (they may be large).
  Value replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!expiry_.empty() && expiry_.begin()->first <= now) {
      auto it = entries_.find(*expiry_.begin()->second);
      erase_locked(it);
    }
    auto [it, inserted] = entries_.try_emplace(Key{std::string(target), std::string(args_hash)});
    if (!inserted) {
      expiry_.erase(it->second.expiry);
      replaced = std::move(it->second.value);
    }
    it->second.value = std::move(value);
    it->second.expiry = expiry_.emplace(expires_at, &it->first);
  }
}

void MemoryCache::erase_locked(Map::iterator it) {
  expiry_.erase(it->second.expiry);
  entries_.erase(it);
}

size_t MemoryCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

namespace {

std::string_view scope_name(const CachePlan& plan) {
  return plan.scope == CachePlan::Scope::Persistent ? "persistent" : "memory";
}

}  // namespace

bool serve_from_cache(Call& call, MemoryCache& cache, const Breakers& breakers) {
  const uint64_t now = call.ctx.now_ms();
  MemoryCache::Value value = cache.lookup(call.request.target, *call.request.args_hash, now);
  if (!value) return false;
  Outcome& o = call.outcome;
  o.ok = true;
  o.payload.emplace(std::move(value));  // shared, not copied: entries never change
  o.from_cache = true;
  o.breaker = breakers.state(call.request.target, now);
  bump(call.metrics->successes);
  bump(call.metrics->cache_hits);
  if (log::enabled(log::Level::Debug, log::kEngine)) {
    log::write(log::Level::Debug, log::kEngine, "cache hit",
               {{"target", call.request.target}, {"scope", "memory"}});
  }
  return true;
}

void fill_cache(Call& call, const CachePlan& plan, MemoryCache& cache) {
  Outcome& o = call.outcome;
  if (!o.ok || !o.payload) return;
  cache.store(call.request.target, *call.request.args_hash, o.payload->share(), call.ctx.now_ms(), plan.ttl_ms);
}

void emit_cache(const Call& call, const CachePlan& plan, bool hit) {
  emit(call, [&] {
    return events::Event::cache(hit, call.outcome.trace_id, call.request.target, scope_name(plan));
  });
}

}  // namespace trovrun_core::engine

// The response cache: answers a call from an earlier successful result of the same
// target and arguments, without admission, attempts or settlement.
//
// `plan_cache` decides per call whether and where its result is cached; the memory
// cache below holds the memory-scope entries. Times are engine milliseconds
// (LayerContext::now_ms), so a paused handle expires entries in virtual time. An
// entry is live strictly before its `expires_at`: at that very instant it has
// expired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trov_core_api/mutex.h"
#include "trov_core_api/json.h"
#include "trov_core_api/policy.h"
#include "trov_core_api/records.h"
#include "trov_journal/journal.h"
#include "trovrun_core/engine/detail/breaker.h"
#include "trovrun_core/engine/detail/call.h"

namespace trovrun_core::engine {

// Where one call's result is looked up and stored.
struct CachePlan {
  enum class Scope : uint8_t { None, Memory, Persistent };
  Scope scope = Scope::None;
  uint64_t ttl_ms = 0;
  // Persistent scope: the journal's key, "{target}#{args_hash}".
  std::string persistent_key;

  bool cached() const { return scope != Scope::None; }
};

// Nothing is cached without a cache section, without its ttl, in mode "off", or for
// a request without an argument hash ("always" and "dev" are alike here). A
// persistent scope needs a journal; without one it falls back to memory.
CachePlan plan_cache(const trov_core_api::ResolvedPolicy& policy, const trov_core_api::Request& request,
                     bool journal_attached);

// "{target}#{args_hash}".
std::string persistent_cache_key(std::string_view target, std::string_view args_hash);

// The memory cache: entries by (target, args hash), with no size limit. Expired
// entries go when they are looked up and whenever an entry is stored; a store
// removes only what has expired, found through the entries' expiry order, so its
// cost does not grow with the number of live entries.
//
// Values are shared and immutable: a hit hands out the value itself (the outcome's
// payload shares it), and the caller's copy is made when it is converted for the
// caller.
class MemoryCache {
 public:
  using Value = std::shared_ptr<const trov_core_api::Json>;

  // The live entry's value at `now`, or null (an expired entry is removed).
  Value lookup(std::string_view target, std::string_view args_hash, uint64_t now);

  // Removes every entry that has expired at `now`, then inserts or replaces the
  // entry, live until `now + ttl_ms`.
  void store(std::string_view target, std::string_view args_hash, Value value, uint64_t now, uint64_t ttl_ms);

  size_t size() const;

 private:
  struct Key {
    std::string target;
    std::string args_hash;
  };
  struct KeyView {
    std::string_view target;
    std::string_view args_hash;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const noexcept {
      const size_t a = std::hash<std::string_view>{}(k.target);
      return a ^ (std::hash<std::string_view>{}(k.args_hash) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
    size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.target, k.args_hash}); }
  };
  struct Eq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.target, k.args_hash}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      const KeyView x = view(a), y = view(b);
      return x.target == y.target && x.args_hash == y.args_hash;
    }
  };
  // Keys of the map by expiry instant, earliest first. A node's key lives as long
  // as its entry (unordered_map nodes never move), and every entry has exactly one
  // place here.
  using ExpiryOrder = std::multimap<uint64_t, const Key*>;
  struct Entry {
    Value value;
    ExpiryOrder::iterator expiry;
  };
  using Map = std::unordered_map<Key, Entry, Hash, Eq>;

  void erase_locked(Map::iterator it) TROV_REQUIRES(mu_);

  mutable trov_core_api::Mutex mu_;
  Map entries_ TROV_GUARDED_BY(mu_);
  ExpiryOrder expiry_ TROV_GUARDED_BY(mu_);
};

// The chain's part, for a memory plan.
//
// Looks the call up. On a hit fills the outcome ("ok", the cached value,
// `from_cache`, the breaker's state at this instant), counts a success and a cache
// hit, and returns true; the call then ends without admission or attempts.
bool serve_from_cache(Call& call, MemoryCache& cache, const Breakers& breakers);

// After settlement: stores the successful result of a call that missed, sharing the
// outcome's payload (its JSON form, which a call with a memory plan asks its driver
// for).
void fill_cache(Call& call, const CachePlan& plan, MemoryCache& cache);

// The chain's part, for a persistent plan: the journal's cache table, under the
// plan's persistent key, read and written with no engine lock held. `journal` is
// the one attached at that moment (none: a miss, and nothing written).
//
// A read failure, or stored bytes that are not a "trov.cache/v1" payload (undecodable,
// or another schema), is a miss with a warning; the call then runs live. A hit fills
// the outcome and counts exactly as a memory hit does.
bool serve_from_persistent(Call& call, const CachePlan& plan, trov_journal::Journal* journal,
                           const Breakers& breakers);

// After settlement: writes the successful result of a call that missed, with the
// plan's ttl (the journal computes the expiry on its own clock). An encoding or
// write failure is only a warning.
void write_persistent(Call& call, const CachePlan& plan, trov_journal::Journal* journal);

// "cache_hit" or "cache_miss" on the live feed, with the scope.
void emit_cache(const Call& call, const CachePlan& plan, bool hit);

}  // namespace trovrun_core::engine

// The response cache: which calls it plans for, the memory cache's expiry and purge,
// and a hit in the layer chain (no admission, no attempt, the breaker's state
// reported, the feed told).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scripted_driver.h"
#include "trov_core_api/policy_reader.h"
#include "trov_core_api/records.h"
#include "trovrun_core/engine/detail/cache.h"
#include "trovrun_core/engine/engine.h"
#include "trov_core_api/log.h"
#include "trov_journal/payload.h"
#include "trov_journal/sqlite_journal.h"

namespace trovrun_core::engine {
namespace {

using namespace trov_core_api;

// Only the cache section is set. Every other section keeps its default.
ResolvedPolicy with_cache(std::optional<CachePolicy> cache) {
  ResolvedPolicy p;
  p.cache = cache;
  return p;
}

// Every request uses op "POST /v1". A missing args_hash makes the call uncacheable.
Request request(std::optional<std::string> args_hash, std::string target = "llm:openai") {
  Request r;
  r.target = std::move(target);
  r.op = "POST /v1";
  r.args_hash = std::move(args_hash);
  return r;
}

// plan_cache gives None when there is no cache section, no ttl, mode off or no args hash. Dev mode
// still caches in memory, and persistent scope drops to memory when no journal is attached. The
// persistent key is target#args_hash, for example "llm:openai#abc".
TEST(PlanCache, DecidesScopeFromPolicyRequestAndJournal) {
  using S = CachePlan::Scope;
  // The first member is the ttl of 1000 ms, which plan.ttl_ms is later checked against. The other
  // cases are copies with one field changed.
  const CachePolicy mem{1000, CacheScope::Memory, CacheMode::Always, CacheKeySource::Args};
  CachePolicy no_ttl = mem;
  no_ttl.ttl.reset();
  CachePolicy off = mem;
  off.mode = CacheMode::Off;
  CachePolicy dev = mem;
  dev.mode = CacheMode::Dev;
  CachePolicy persistent = mem;
  persistent.scope = CacheScope::Persistent;
  struct Case {
    const char* name;
    std::optional<CachePolicy> cache;
    std::optional<std::string> args_hash;
    bool journal;
    S expected;
  };
  const Case cases[] = {
      {"no section", std::nullopt, "abc", true, S::None},
      {"no ttl", no_ttl, "abc", true, S::None},
      {"no ttl, persistent", [&] { auto c = persistent; c.ttl.reset(); return c; }(), "abc", true, S::None},
      {"mode off", off, "abc", false, S::None},
      {"no args hash", mem, std::nullopt, false, S::None},
      {"memory", mem, "abc", true, S::Memory},
      {"mode dev", dev, "abc", false, S::Memory},
      {"persistent without journal", persistent, "abc", false, S::Memory},
      {"persistent with journal", persistent, "abc", true, S::Persistent},
  };
  for (const Case& c : cases) {
    const CachePlan plan = plan_cache(with_cache(c.cache), request(c.args_hash), c.journal);
    EXPECT_EQ(plan.scope, c.expected) << c.name;
    if (plan.cached()) {
      EXPECT_EQ(plan.ttl_ms, 1000u) << c.name;
    }
    if (plan.scope == S::Persistent) {
      EXPECT_EQ(plan.persistent_key, "llm:openai#abc");
    }
  }
}

// Wraps an int in the shared, immutable Json pointer type that MemoryCache stores.
MemoryCache::Value value(int v) { return std::make_shared<const Json>(v); }

TEST(MemoryCache, EntriesExpireAtTheirInstantInclusively) {
  MemoryCache cache;
  // Stored at 100 with a ttl of 1000, the entry expires at 1100.
  cache.store("t", "a", value(1), 100, 1000);
  ASSERT_TRUE(cache.lookup("t", "a", 1099));
  EXPECT_EQ(*cache.lookup("t", "a", 1099), Json(1));
  EXPECT_FALSE(cache.lookup("t", "b", 500));   // other arguments
  EXPECT_FALSE(cache.lookup("u", "a", 500));   // other target
  EXPECT_FALSE(cache.lookup("t", "a", 1100));  // expired at exactly now + ttl
  // The lookup at 1100 found the entry expired and removed it, so the cache is empty.
  EXPECT_EQ(cache.size(), 0u);                 // and removed by the lookup
}

TEST(MemoryCache, AStoreRemovesWhatHasExpiredAndNothingElse) {
  MemoryCache cache;
  // The expiries are 10 for "short", 1000 for "long", and at first 10 for "renewed".
  cache.store("t", "short", value(1), 0, 10);
  cache.store("t", "long", value(2), 0, 1000);
  cache.store("t", "renewed", value(3), 0, 10);
  cache.store("t", "renewed", value(4), 5, 1000);  // replaced: its old expiry no longer counts
  EXPECT_EQ(cache.size(), 3u);
  // This store at time 10 purges "short", whose expiry of 10 has been reached. "renewed" now
  // expires at 5 + 1000 = 1005, so it survives.
  cache.store("u", "new", value(5), 10, 1000);  // "short" expires at 10 exactly
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.lookup("t", "short", 10));
  EXPECT_EQ(*cache.lookup("t", "renewed", 500), Json(4));
  EXPECT_EQ(*cache.lookup("t", "long", 500), Json(2));
  // At 5000, "long" (expiring at 1000), "renewed" (1005) and "new" (1010) have all expired, and
  // the store purges them, so only "late" remains.
  cache.store("u", "late", value(6), 5000, 1);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(MemoryCache, AHugeTtlNeverWrapsAround) {
  MemoryCache cache;
  // 50 + UINT64_MAX would wrap to a small expiry. The expiry is clamped instead, so the entry is
  // still alive just before the maximum.
  cache.store("t", "a", value(1), 50, UINT64_MAX);
  EXPECT_TRUE(cache.lookup("t", "a", UINT64_MAX - 1));
}

// An event hook that keeps only cache_hit and cache_miss lines. Each line is cut to start at the
// "event" key, so the leading fields, written here with zeros, are left out of the comparisons.
class Events : public EventHook {
 public:
  explicit Events(std::vector<std::string>& names) : names_(names) {}
  uint64_t emit(uint64_t, events::Event event) override {
    std::string line;
    events::write_line(line, 0, 0, event);
    if (event.name == events::EventName::CacheHit || event.name == events::EventName::CacheMiss) {
      names_.push_back(line.substr(line.find("\"event\"")));
    }
    return 0;
  }
  const std::string& run_id() const override { return run_; }
  void flush() override {}

 private:
  std::vector<std::string>& names_;
  std::string run_ = "0190aabbccd-1234";
};

// A successful attempt with the given JSON value, and below it a failed attempt with HTTP status
// 503.
AttemptResult ok(int value) { return AttemptOk{Json(value)}; }
AttemptResult fail() { return AttemptError{ErrorClass::Http, 503, std::nullopt, "status 503", std::nullopt}; }

// The bool parameter sets ScriptedDriver's mode. The instantiation names it Suspending (true) or
// Blocking (false), so each test runs once per mode.
struct CacheChainTest : ::testing::TestWithParam<bool> {
  std::vector<std::string> events;
  std::shared_ptr<EngineClock> clock = std::make_shared<EngineClock>(true);
  Engine engine{clock, std::make_unique<Events>(events)};

  // Runs one call with the given arguments; `attempts` receives the attempts the
  // effect saw.
  Outcome run(std::optional<std::string> args, std::vector<AttemptResult> script, size_t* attempts = nullptr) {
    // Each call gets a fresh driver that plays `script` in order, one result per attempt.
    ScriptedDriver driver(*clock, std::move(script), GetParam());
    Request r = request(std::move(args), "svc");
    Outcome out = run_to_end(engine, std::move(r), driver);
    if (attempts) *attempts = driver.attempts.size();
    return out;
  }
};

// The policy allows one attempt, a rate of 1/s, a breaker that opens on the first failure for a
// minute, and a one-hour cache. Call "a" fills the cache. Call "b" waits for a rate token, fails
// and opens the breaker. Then "a" is served from the cache with no attempt, no throttle and no
// clock movement, yet its outcome still reports the open breaker.
TEST_P(CacheChainTest, AHitSkipsRateLimitAndBreakerButReportsTheOpenBreaker) {
  ASSERT_TRUE(engine
                  .configure(Json::parse(R"js({"target": {"svc": {
                      "retry": {"attempts": 1}, "rate": "1/s",
                      "breaker": {"failures": 1, "cooldown": "1m"},
                      "cache": {"ttl": "1h"}}}})js"))
                  .ok());
  size_t attempts = 0;
  Outcome first = run("a", {ok(7)}, &attempts);
  EXPECT_TRUE(first.ok);
  EXPECT_FALSE(first.from_cache);
  EXPECT_EQ(attempts, 1u);

  Outcome failed = run("b", {fail()}, &attempts);  // waits for the rate limit, then opens the breaker
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.breaker, BreakerState::Open);
  const uint64_t before = engine.elapsed_ms();

  Outcome hit = run("a", {fail()}, &attempts);
  EXPECT_EQ(attempts, 0u);
  EXPECT_TRUE(hit.ok);
  EXPECT_TRUE(hit.from_cache);
  EXPECT_EQ(hit.payload->json(), Json(7));
  EXPECT_EQ(hit.attempts, 0u);
  EXPECT_FALSE(hit.throttled);
  EXPECT_EQ(hit.breaker, BreakerState::Open);
  EXPECT_EQ(engine.elapsed_ms(), before);  // not delayed by the rate limit

  Outcome failed_again = run("b", {ok(1)}, &attempts);  // failures are not cached: runs, rejected
  ASSERT_TRUE(failed_again.error);
  EXPECT_EQ(failed_again.error->code, ErrorCode::E012);

  // Four calls: the two successes are the first call and the cache hit, and the two attempts are
  // those of calls 1 and 2. The last call made no attempt, since the breaker rejected it.
  Json c = engine.report()["targets"]["svc"];
  EXPECT_EQ(c["calls"], 4);
  EXPECT_EQ(c["successes"], 2);
  EXPECT_EQ(c["cache_hits"], 1);
  EXPECT_EQ(c["attempts"], 2);
  // Every cached-policy call emits exactly one cache event, with call ids numbered in the order
  // the calls ran.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"("event":"cache_miss","call":"t-000001","target":"svc","scope":"memory"})" "\n",
                        R"("event":"cache_miss","call":"t-000002","target":"svc","scope":"memory"})" "\n",
                        R"("event":"cache_hit","call":"t-000003","target":"svc","scope":"memory"})" "\n",
                        R"("event":"cache_miss","call":"t-000004","target":"svc","scope":"memory"})" "\n"}));
}

TEST_P(CacheChainTest, EntriesExpireAfterTheTtlAndUncachedCallsEmitNothing) {
  // A ttl of 1s is 1000 ms. The entry stored at time 0 is hit at 999 and has expired at 1000,
  // since expiry includes that instant.
  ASSERT_TRUE(engine.configure(Json::parse(R"js({"target": {"svc": {"cache": {"ttl": "1s"}}}})js")).ok());
  size_t attempts = 0;
  run("a", {ok(1)});
  clock->advance(999);
  EXPECT_TRUE(run("a", {ok(2)}, &attempts).from_cache);
  clock->advance(1);
  Outcome live = run("a", {ok(3)}, &attempts);
  EXPECT_FALSE(live.from_cache);
  EXPECT_EQ(attempts, 1u);
  EXPECT_EQ(run("a", {ok(4)}).payload->json(), Json(3));  // the live result refilled it
  events.clear();
  // Without an args hash, plan_cache returns None, so these calls emit no cache events at all.
  EXPECT_FALSE(run(std::nullopt, {ok(5)}).from_cache);
  EXPECT_FALSE(run(std::nullopt, {ok(6)}).from_cache);
  EXPECT_TRUE(events.empty());
}

// Keeps the engine's warnings as "message | field=value" texts.
class Warnings : public log::Sink {
 public:
  // Only warnings pass. write joins every field except "target" onto the message. String values
  // appear unquoted, and other values appear as their JSON dump.
  bool enabled(log::Level level, std::string_view target) const override { return level == log::Level::Warn; }
  void write(log::Level, std::string_view, std::string_view message, const log::Fields& fields) override {
    std::string text(message);
    for (const auto& [k, v] : fields) {
      if (k != "target") text += " | " + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    seen.push_back(text);
  }
  std::vector<std::string> seen;
};

// The journal is an in-memory SQLite database. The first engine looks up key "svc#a", the same
// target#args form as the persistent key. Each case stores either nothing or an entry that cannot
// be decoded.
TEST_P(CacheChainTest, PersistentEntriesLiveInTheJournalAndBadOnesAreServedLiveWithAWarning) {
  Warnings warnings;
  log::set_sink(&warnings);
  auto opened = trov_journal::SqliteJournal::open(":memory:");
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<trov_journal::SqliteJournal> journal = std::move(opened).value();
  const char* policy = R"js({"target": {"svc": {"cache": {"ttl": "1h", "scope": "persistent"}}}})js";
  ASSERT_TRUE(engine.configure(Json::parse(policy)).ok());
  engine.attach_journal(journal);
  const trov_journal::CacheKey key("svc#a");
  const auto ttl = trov_journal::TtlMs(3'600'000);

  struct Case {
    const char* name;
    std::optional<trov_journal::Bytes> stored;
    const char* warning;  // none: a miss without warning
  };
  // An undecodable entry gives exactly one warning, and the call still runs live. An empty slot
  // misses with no warning.
  const Case cases[] = {
      {"nothing stored", std::nullopt, nullptr},
      {"another schema", trov_journal::encode_envelope("trov.step/v1", Json(1)).value(),
       R"(persistent cache entry undecodable; serving live | reason=unrecognized cache payload schema "trov.step/v1")"},
      {"not MessagePack", trov_journal::Bytes{0xc1}, "persistent cache entry undecodable; serving live | reason=messagepack decode failed"},
  };
  int live = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings.seen.clear();
    if (c.stored) {
      ASSERT_TRUE(journal->put_cache(key, *c.stored, ttl).ok());
    }
    size_t attempts = 0;
    // `live` grows with each case, so the value the second engine is served can be matched to the
    // live call of this case.
    Outcome miss = run("a", {ok(++live)}, &attempts);
    EXPECT_FALSE(miss.from_cache);
    EXPECT_EQ(attempts, 1u);
    if (c.warning) {
      ASSERT_EQ(warnings.seen.size(), 1u);
      EXPECT_TRUE(warnings.seen[0].starts_with(c.warning)) << warnings.seen[0];
    } else {
      EXPECT_TRUE(warnings.seen.empty());
    }
    // The live result replaced the entry: a second engine on the same journal is
    // served it.
    Engine other{clock, nullptr};
    ASSERT_TRUE(other.configure(Json::parse(policy)).ok());
    other.attach_journal(journal);
    ScriptedDriver driver(*clock, {fail()}, GetParam());
    Request r = request("a", "svc");
    bool finished = false;
    RootTask<Outcome> task(other.execute(std::move(r), driver), [](void* f) { *static_cast<bool*>(f) = true; },
                           &finished);
    task.start();
    while (!finished) EXPECT_TRUE(driver.step());
    Outcome hit = task.take();
    EXPECT_TRUE(hit.from_cache);
    // The second engine's failing script is never played, because the journal entry written by the
    // first engine's live call serves the hit.
    EXPECT_EQ(hit.payload->json(), Json(live));
    EXPECT_TRUE(driver.attempts.empty());
    EXPECT_EQ(other.report()["targets"]["svc"]["cache_hits"], 1);
    ASSERT_TRUE(journal->put_cache(key, {0xc1}, trov_journal::TtlMs(0)).ok());  // gone for the next case
  }
  // The events come only from the first engine. There are three calls, one per case, and the last
  // is a persistent-scope miss.
  EXPECT_EQ(events.back(), R"("event":"cache_miss","call":"t-000003","target":"svc","scope":"persistent"})" "\n");

  engine.attach_journal(nullptr);  // without a journal the same policy caches in memory
  run("b", {ok(10)});
  EXPECT_TRUE(run("b", {ok(11)}).from_cache);
  // The memory-scope call wrote nothing to the journal under "svc#b".
  EXPECT_FALSE(journal->get_cache(trov_journal::CacheKey("svc#b")).value());
  log::set_sink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, CacheChainTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Suspending" : "Blocking"; });

}  // namespace
}  // namespace trovrun_core::engine

/*
 * Tests read_policy, which converts a parsed JSON document into a Policy, and the two warning
 * passes run over a read Policy. Rejections are checked for the dotted path of the first value at
 * fault, with map keys written raw and list elements as [i], and for an exact message. That
 * message names a wrong JSON kind, an unknown key with the accepted list, an unknown enum variant,
 * or the grammar's own literal text. Accepted documents are checked for the defaults filled in for
 * absent or null keys, for each converted section, for the breaker mode rule, and for deeply
 * nested or extreme numeric input; the warnings are compared as whole ordered lists of text.
 */
#include "trov_core_api/policy_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace trov_core_api {
namespace {

using K = Condition::Kind;

// Reads a document that should be valid. A failure is recorded as a nonfatal expectation showing
// the reader's display text, and a default Policy is returned so the caller still has a value to
// compare.
Policy read_ok(const char* json) {
  auto r = read_policy(Json::parse(json));
  EXPECT_TRUE(r.ok()) << json << "\n" << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : Policy{};
}

// Each case holds one malformed document, the path of the value at fault and the exact message.
// Scalars found in the wrong place are quoted in the message, strings in double quotes and numbers
// and booleans in backticks, while maps, sequences and null are named by kind only. Literal fields
// such as durations, rates, conditions, schedules and journal locations reuse the grammar's
// display text unchanged.
TEST(PolicyReaderTest, RejectedDocumentsNameTheFieldAndTheReason) {
  struct Case {
    const char* json;
    const char* path;
    const char* message;
  };
  // The nine keys of a TargetPolicy section, in the order the unknown-field message lists them;
  // defaults.outbound is read with the same key set.
  const std::string target_keys =
      "one of `timeout`, `retry`, `breaker`, `rate`, `cache`, `idempotency`, `poll`, "
      "`fallback`, `budget`";
  // When failures is absent, any of window, failure_rate or min_calls selects rate mode, which
  // then needs both window and failure_rate. This message is reported at the breaker's own path
  // and only after the per-field checks, since an out-of-range failure_rate is reported at that
  // field instead.
  const std::string rate_mode =
      "breaker rate mode requires both `window` and `failure_rate` (count mode sets `failures` "
      "instead)";
  // Worked edges: attempts must be an integer from 1 to 4294967295, so 0, -1 and 4294967296 are
  // invalid values while 3.0 and "3" are invalid types. failures one past u64 arrives as a
  // floating-point value and is a type error. failure_rate must lie in (0, 1], with the bad value
  // echoed as written. A 0ms poll interval is echoed as its millisecond count "0", and an empty
  // until.field or until.terminal shows as (empty) or (empty array).
  const Case cases[] = {
      // Whole document and top-level sections.
      {R"([])", ".", "invalid type: sequence, expected struct Policy"},
      {R"(null)", ".", "invalid type: null, expected struct Policy"},
      {R"({"defaults":null})", "defaults", "invalid type: null, expected struct Defaults"},
      {R"({"target":null})", "target", "invalid type: null, expected a map"},
      {R"({"target":[]})", "target", "invalid type: sequence, expected a map"},
      {R"({"extra":1})", "extra",
       "unknown field `extra`, expected one of `defaults`, `target`, `flows`, `journal`, "
       "`telemetry`"},
      {R"({"defaults":{"outbound":{"timeout":5000}}})", "defaults.outbound.timeout",
       "invalid type: integer `5000`, expected a string"},
      {R"({"defaults":{"outbound":{"timout":"1s"}}})", "defaults.outbound.timout",
       nullptr},  // unknown field listing the nine keys, checked below
      {R"({"defaults":{"inbound":{}}})", "defaults.inbound",
       "unknown field `inbound`, expected `outbound` or `llm`"},
      {R"({"defaults":{"outbound":{"timeout":"30 s"}}})", "defaults.outbound.timeout",
       R"(unparseable duration literal: "30 s")"},
      // Keys are written raw, dots included; list elements as [i].
      {R"({"target":{"api.example":{"retry":{"attempts":0}}}})", "target.api.example.retry.attempts",
       "invalid value: integer `0`, expected a nonzero u32"},
      {R"({"target":{"api.example":{"retry":{"attempts":-1}}}})",
       "target.api.example.retry.attempts", "invalid value: integer `-1`, expected a nonzero u32"},
      {R"({"target":{"a":{"retry":{"attempts":4294967296}}}})", "target.a.retry.attempts",
       "invalid value: integer `4294967296`, expected a nonzero u32"},
      {R"({"target":{"a":{"retry":{"attempts":3.0}}}})", "target.a.retry.attempts",
       "invalid type: floating point `3.0`, expected a nonzero u32"},
      {R"({"target":{"a":{"retry":{"attempts":"3"}}}})", "target.a.retry.attempts",
       R"(invalid type: string "3", expected a nonzero u32)"},
      {R"({"target":{"a":{"retry":{"attempts":null}}}})", "target.a.retry.attempts",
       "invalid type: null, expected a nonzero u32"},
      {R"({"target":{"llm:openai":{"retry":{"on":["conn","5XX"]}}}})",
       "target.llm:openai.retry.on[1]", R"(unparseable retry condition literal: "5XX")"},
      {R"({"target":{"a":{"retry":{"on":["conn",429]}}}})", "target.a.retry.on[1]",
       "invalid type: integer `429`, expected a string"},
      {R"({"target":{"a":{"retry":{"on":null}}}})", "target.a.retry.on",
       "invalid type: null, expected a sequence"},
      {R"({"target":{"a":{"retry":{"on":"conn"}}}})", "target.a.retry.on",
       R"(invalid type: string "conn", expected a sequence)"},
      {R"({"target":{"a":{"retry":{"schedule":"fixed(5s) upTo 1s"}}}})",
       "target.a.retry.schedule",
       "invalid schedule literal: \"fixed(5s) upTo 1s\" \u2014 `upTo` must bound every segment "
       "except the last, and never the last (an unbounded segment never hands off; a bounded "
       "tail would leave attempts without a wait \u2014 cap total retrying with `attempts`)"},
      {R"({"target":{"a":{"retry":[3]}}})", "target.a.retry",
       "invalid type: sequence, expected struct RetryPolicy"},
      {R"({"target":{"a":{"retry":{"attempts":3,"tries":2}}}})", "target.a.retry.tries",
       "unknown field `tries`, expected one of `attempts`, `schedule`, `on`"},
      {R"({"target":{"a":{"rate":"10/m"}}})", "target.a.rate", R"(unparseable rate literal: "10/m")"},
      {R"({"target":{"a":{"fallback":["b",["c"]]}}})", "target.a.fallback[1]",
       "invalid type: sequence, expected a string"},
      {R"({"target":{"a":{"budget":true}}})", "target.a.budget",
       "invalid type: boolean `true`, expected a string"},
      // Breaker: kinds, the failure_rate range and the whole-section mode check.
      {R"({"target":{"a":{"breaker":{"failures":0}}}})", "target.a.breaker.failures",
       "invalid value: integer `0`, expected a nonzero u64"},
      {R"({"target":{"a":{"breaker":{"failures":18446744073709551616}}}})",
       "target.a.breaker.failures",
       "invalid type: floating point `18446744073709551616.0`, expected a nonzero u64"},
      {R"({"target":{"a":{"breaker":{"cooldown":null}}}})", "target.a.breaker.cooldown",
       "invalid type: null, expected a string"},
      {R"({"target":{"a":{"breaker":{"min_calls":5}}}})", "target.a.breaker", rate_mode.c_str()},
      {R"({"target":{"a":{"breaker":{"window":"1m"}}}})", "target.a.breaker", rate_mode.c_str()},
      {R"({"target":{"a":{"breaker":{"failure_rate":0.5,"min_calls":3}}}})", "target.a.breaker",
       rate_mode.c_str()},
      {R"({"target":{"a":{"breaker":{"failure_rate":0}}}})", "target.a.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 0)"},
      {R"({"target":{"a":{"breaker":{"failure_rate":1.5,"window":"1m"}}}})",
       "target.a.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 1.5)"},
      {R"({"target":{"a":{"breaker":{"failure_rate":-1}}}})", "target.a.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got -1)"},
      {R"({"target":{"a":{"breaker":{"failure_rate":2}}}})", "target.a.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 2)"},
      {R"({"target":{"a":{"breaker":{"failure_rate":"0.5"}}}})", "target.a.breaker.failure_rate",
       R"(invalid type: string "0.5", expected f64)"},
      // Cache enumerations, plain and as a one-key map.
      {R"({"target":{"a":{"cache":{"scope":"disk"}}}})", "target.a.cache.scope",
       "unknown variant `disk`, expected `memory` or `persistent`"},
      {R"({"target":{"a":{"cache":{"mode":"sometimes"}}}})", "target.a.cache.mode",
       "unknown variant `sometimes`, expected one of `always`, `dev`, `off`"},
      {R"({"target":{"a":{"cache":{"key":{"body":null}}}}})", "target.a.cache.key",
       "unknown variant `body`, expected `args` or `url`"},
      {R"({"target":{"a":{"cache":{"key":{"args":null,"url":null}}}}})", "target.a.cache.key",
       "invalid value: map, expected map with a single key"},
      {R"({"target":{"a":{"cache":{"key":{}}}}})", "target.a.cache.key",
       "invalid value: map, expected map with a single key"},
      {R"({"target":{"a":{"cache":{"key":{"url":1}}}}})", "target.a.cache.key",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"target":{"a":{"cache":{"scope":null}}}})", "target.a.cache.scope",
       "invalid type: null, expected string or map"},
      {R"({"target":{"a":{"cache":{"scope":1}}}})", "target.a.cache.scope",
       "invalid type: integer `1`, expected string or map"},
      {R"({"target":{"a":{"idempotency":{}}}})", "target.a.idempotency", "missing field `header`"},
      {R"({"target":{"a":{"idempotency":{"header":null}}}})", "target.a.idempotency.header",
       "invalid type: null, expected a string"},
      // Poll: required keys, then the until checks, then the interval.
      {R"({"target":{"a":{"poll":{"interval":"1s","deadline":"1m"}}}})", "target.a.poll",
       "missing field `until`"},
      {R"({"target":{"a":{"poll":{"until":{"field":"s","terminal":["done"]}}}}})", "target.a.poll",
       "missing field `interval`"},
      {R"({"target":{"a":{"poll":{"interval":"0ms","deadline":"1m","until":{"field":"s","terminal":["done"]}}}}})",
       "target.a.poll",
       "invalid poll.interval literal: \"0\" \u2014 must be a nonzero duration"},
      {R"({"target":{"a":{"poll":{"interval":"1s","deadline":"1m","until":{"field":"","terminal":[]}}}}})",
       "target.a.poll.until", R"x(unparseable poll until.field literal: "(empty)")x"},
      {R"({"target":{"a":{"poll":{"interval":"0s","deadline":"1m","until":{"field":"s","terminal":[]}}}}})",
       "target.a.poll.until", R"x(unparseable poll until.terminal literal: "(empty array)")x"},
      {R"({"target":{"a":{"poll":{"interval":"1s","deadline":"1m","until":{"field":"s"}}}}})",
       "target.a.poll.until", "missing field `terminal`"},
      {R"({"target":{"a":{"poll":{"interval":"1s","deadline":"1m","until":["s",["done"]]}}}})",
       "target.a.poll.until", "invalid type: sequence, expected struct PollUntilRaw"},
      {R"({"target":{"a":{"poll":["1s","1m"]}}})", "target.a.poll",
       "invalid type: sequence, expected struct PollPolicyRaw"},
      // Flows, journal, telemetry.
      {R"({"flows":{"entrypoints":null}})", "flows.entrypoints",
       "invalid type: null, expected a sequence"},
      {R"({"flows":{"entrypoints":["main",7]}})", "flows.entrypoints[1]",
       "invalid type: integer `7`, expected a string"},
      {R"({"flows":{"on_nondeterminism":"ignore"}})", "flows.on_nondeterminism",
       "unknown variant `ignore`, expected one of `fail`, `warn`, `branch`"},
      {R"({"flows":{"on_busy":"queue"}})", "flows.on_busy",
       "unknown variant `queue`, expected `skip` or `wait`"},
      {R"({"flows":{"durability":"disk"}})", "flows.durability",
       "unknown variant `disk`, expected `process` or `power`"},
      {R"({"flows":{"match":[]}})", "flows.match", "invalid type: sequence, expected a map"},
      {R"({"flows":{"match":{"nightly":{}}}})", "flows.match.nightly", "missing field `argv`"},
      {R"({"flows":{"match":{"nightly":{"argv":"run"}}}})", "flows.match.nightly.argv",
       R"(invalid type: string "run", expected a sequence)"},
      {R"({"flows":{"match":{"nightly":{"argv":[],"env":{}}}}})", "flows.match.nightly.env",
       "unknown field `env`, expected `argv`"},
      {R"({"flows":{"entry":[]}})", "flows.entry",
       "unknown field `entry`, expected one of `entrypoints`, `on_nondeterminism`, `on_busy`, "
       "`durability`, `match`"},
      {R"({"journal":"postgresql://h/db"})", "journal",
       R"(unparseable journal location literal: "postgresql://h/db")"},
      {R"({"journal":"file:"})", "journal", R"(unparseable journal location literal: "file:")"},
      {R"({"journal":{"file":"x"}})", "journal", "invalid type: map, expected a string"},
      {R"({"telemetry":{"console":null}})", "telemetry.console",
       "invalid type: null, expected a boolean"},
      {R"({"telemetry":{"console":"yes"}})", "telemetry.console",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"telemetry":{"otlp_endpoint":1.25}})", "telemetry.otlp_endpoint",
       "invalid type: floating point `1.25`, expected a string"},
      {R"({"telemetry":{"otlp":"x"}})", "telemetry.otlp",
       "unknown field `otlp`, expected `otlp_endpoint` or `console`"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the document to any failure in this iteration, including the ASSERT that
    // ends the test.
    SCOPED_TRACE(c.json);
    auto r = read_policy(Json::parse(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().path, c.path);
    // A null message stands for the unknown-field text for `timout`, which lists target_keys; only
    // that case uses it.
    EXPECT_EQ(r.error().message, c.message ? std::string(c.message)
                                           : "unknown field `timout`, expected " + target_keys);
  }
}

TEST(PolicyReaderTest, DisplayIsTheConfigureMessage) {
  auto r = read_policy(Json::parse(R"({"defaults":{"outbound":{"timeout":5000}}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "policy invalid at defaults.outbound.timeout: invalid type: integer `5000`, expected "
            "a string");
}

TEST(PolicyReaderTest, FirstFailureInKeyOrderEndsTheWalk) {
  // Keys are visited in byte order ("rate" before "retry" before "timeout"), and
  // nothing after the first failure is looked at.
  auto r = read_policy(Json::parse(
      R"({"defaults":{"outbound":{"timeout":1,"retry":{"attempts":0},"rate":"x"}},"zzz":1})"));
  ASSERT_FALSE(r.ok());
  // Within outbound, rate sorts first and fails on "x", so the bad timeout and attempts after it
  // are never reported. The unknown top-level zzz, which sorts after defaults, is never reached.
  EXPECT_EQ(r.error().path, "defaults.outbound.rate");
}

// An empty document equals a default Policy. A retry section given as {} equals
// RetryPolicy::default_policy(): 3 attempts, the default schedule, and retrying on conn, timeout,
// 429 and 5xx. An empty telemetry section is still present, with console on and no OTLP endpoint.
TEST(PolicyReaderTest, EmptyDocumentAndEmptySections) {
  EXPECT_EQ(read_ok("{}"), Policy{});

  Policy p = read_ok(R"({"target":{"api.example":{"retry":{}}},"telemetry":{}})");
  ASSERT_TRUE(p.target.at("api.example").retry.has_value());
  const RetryPolicy& retry = *p.target.at("api.example").retry;
  EXPECT_EQ(retry.attempts, 3u);
  EXPECT_EQ(retry.schedule, Schedule::default_schedule());
  EXPECT_EQ(retry.on, (std::vector<Condition>{Condition::of(K::Conn), Condition::of(K::Timeout),
                                              Condition::http_status(429),
                                              Condition::of(K::Class5xx)}));
  EXPECT_EQ(retry, RetryPolicy::default_policy());
  ASSERT_TRUE(p.telemetry.has_value());
  EXPECT_TRUE(p.telemetry->console);
  EXPECT_FALSE(p.telemetry->otlp_endpoint.has_value());

  EXPECT_FALSE(read_ok(R"({"telemetry":{"console":false}})").telemetry->console);
}

// Null on an optional key reads like a missing key, while a value such as retry.attempts still
// fails on null, as the rejection table shows. The cache section holding only a null ttl is
// present, so the expected target carries a default CachePolicy while every other field stays
// unset.
TEST(PolicyReaderTest, NullEqualsAbsenceForOptionalKeys) {
  EXPECT_EQ(read_ok(R"({"flows":null,"journal":null,"telemetry":null,
                        "defaults":{"outbound":null,"llm":null}})"),
            Policy{});
  Policy p = read_ok(R"({"target":{"a":{"timeout":null,"retry":null,"breaker":null,"rate":null,
      "cache":{"ttl":null},"idempotency":null,"poll":null,"fallback":null,"budget":null}},
      "flows":{"match":null},"telemetry":{"otlp_endpoint":null}})");
  TargetPolicy expected;
  expected.cache = CachePolicy{};
  EXPECT_EQ(p.target.at("a"), expected);
  EXPECT_FALSE(p.flows->match.has_value());
  EXPECT_FALSE(p.telemetry->otlp_endpoint.has_value());
}

// One document sets every section. Durations convert to milliseconds (10s to 10000, 10m to 600000)
// and rates to a count and window (600/min to Rate{600, 60000}). Conditions keep the given order,
// and enumerations may be written as a string or as a one-key map to null, as in mode {"dev":
// null}.
TEST(PolicyReaderTest, FullDocument) {
  Policy p = read_ok(R"json({
    "defaults": {
      "outbound": {"timeout": "10s", "rate": "600/min",
                   "breaker": {"failures": 5, "cooldown": "30s"}},
      "llm": {"retry": {"attempts": 5, "schedule": "fixed(1s) upTo 5s andThen exp(2s, x2)",
                        "on": ["conn", "4xx", "529", "other"]},
              "breaker": {"window": "1m", "failure_rate": 1, "min_calls": 10}}
    },
    "target": {
      "POST api.example/batch/*": {
        "cache": {"ttl": "5m", "scope": "persistent", "mode": {"dev": null}, "key": "url"},
        "idempotency": {"header": "Idempotency-Key"},
        "poll": {"interval": "2s", "deadline": "10m",
                 "until": {"field": "status", "terminal": ["done", "failed"]}},
        "fallback": ["llm:anthropic"], "budget": "daily"
      }
    },
    "flows": {"entrypoints": ["main.py"], "on_nondeterminism": "branch", "on_busy": "wait",
              "durability": "power", "match": {"nightly": {"argv": ["--nightly"]}}},
    "journal": "postgres://u:p@db/trov",
    "telemetry": {"otlp_endpoint": "http://collector:4317", "console": false}
  })json");

  const TargetPolicy& out = *p.defaults.outbound;
  EXPECT_EQ(out.timeout, 10000u);
  EXPECT_EQ(out.rate, (Rate{600, 60000}));
  // BreakerPolicy fields run failures, cooldown, window, failure_rate, min_calls; this count-mode
  // breaker leaves the last three unset.
  EXPECT_EQ(out.breaker, (BreakerPolicy{5, 30000, std::nullopt, std::nullopt, std::nullopt}));

  const TargetPolicy& llm = *p.defaults.llm;
  EXPECT_EQ(llm.retry->attempts, 5u);
  ASSERT_EQ(llm.retry->schedule.segments.size(), 2u);
  EXPECT_EQ(llm.retry->on,
            (std::vector<Condition>{Condition::of(K::Conn), Condition::of(K::Class4xx),
                                    Condition::http_status(529), Condition::of(K::Other)}));
  // No cooldown was given, so 15000 is the value the reader fills in; failure_rate 1 is read as
  // 1.0.
  EXPECT_EQ(llm.breaker, (BreakerPolicy{std::nullopt, 15000, 60000, 1.0, 10}));

  const TargetPolicy& batch = p.target.at("POST api.example/batch/*");
  EXPECT_EQ(batch.cache,
            (CachePolicy{300000, CacheScope::Persistent, CacheMode::Dev, CacheKeySource::Url}));
  EXPECT_EQ(batch.idempotency->header, "Idempotency-Key");
  EXPECT_EQ(batch.poll, (PollPolicy{2000, 600000, PollUntil{"status", {"done", "failed"}}}));
  EXPECT_EQ(batch.fallback, (std::vector<std::string>{"llm:anthropic"}));
  EXPECT_EQ(batch.budget, "daily");

  EXPECT_EQ(p.flows->entrypoints, (std::vector<std::string>{"main.py"}));
  EXPECT_EQ(p.flows->on_nondeterminism, NondeterminismResponse::Branch);
  EXPECT_EQ(p.flows->on_busy, OnBusy::Wait);
  EXPECT_EQ(p.flows->durability, FlowDurability::Power);
  EXPECT_EQ(p.flows->match->at("nightly").argv, (std::vector<std::string>{"--nightly"}));
  EXPECT_EQ(p.journal->location, "postgres://u:p@db/trov");
  EXPECT_EQ(p.telemetry->otlp_endpoint, "http://collector:4317");
  EXPECT_FALSE(p.telemetry->console);

  // Defaults of sections that were given without those keys.
  Policy d = read_ok(R"({"flows":{},"target":{"a":{"cache":{},"breaker":{"cooldown":"1s"}}}})");
  // An empty flows section equals FlowsPolicy{}, so the three enum values checked next are that
  // type's own defaults.
  EXPECT_EQ(*d.flows, FlowsPolicy{});
  EXPECT_EQ(d.flows->on_nondeterminism, NondeterminismResponse::Fail);
  EXPECT_EQ(d.flows->on_busy, OnBusy::Skip);
  EXPECT_EQ(d.flows->durability, FlowDurability::Process);
  EXPECT_EQ(d.target.at("a").cache,
            (CachePolicy{std::nullopt, CacheScope::Memory, CacheMode::Always, CacheKeySource::Args}));
  EXPECT_EQ(d.target.at("a").breaker->cooldown, 1000u);
}

// Setting failures selects count mode, in which window, failure_rate and min_calls are accepted
// but later warned about as inert. Without failures, any of them selects rate mode, which needs
// both window and failure_rate. An empty breaker or one with only cooldown is valid, and a
// failure_rate as small as 1e-9 is accepted.
TEST(PolicyReaderTest, BreakerModes) {
  struct Case {
    const char* breaker;
    bool valid;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"cooldown":"5s"})", true},
      {R"({"failures":3})", true},
      {R"({"failures":3,"window":"1m"})", true},
      {R"({"failures":3,"min_calls":2})", true},
      {R"({"window":"1m","failure_rate":0.5})", true},
      {R"({"window":"1m","failure_rate":0.5,"min_calls":4})", true},
      {R"({"window":"1m","failure_rate":1})", true},
      {R"({"window":"1m","failure_rate":1e-9})", true},
      {R"({"min_calls":4})", false},
      {R"({"window":"1m"})", false},
      {R"({"failure_rate":0.5})", false},
      {R"({"window":"1m","min_calls":4})", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh document and puts the breaker object in place, so every
    // failure is expected at target.t.breaker.
    auto doc = Json::parse(R"({"target":{"t":{}}})");
    doc["target"]["t"]["breaker"] = Json::parse(c.breaker);
    auto r = read_policy(doc);
    EXPECT_EQ(r.ok(), c.valid) << c.breaker;
    if (!r.ok()) {
      EXPECT_EQ(r.error().path, "target.t.breaker");
    }
  }
}

TEST(PolicyReaderTest, DeepAndHostileDocumentsFailCleanly) {
  // Deep nesting wherever a value is expected is just a value of the wrong kind.
  // (Built by the parser and moved into place: copying such a value recurses.)
  const int depth = 100000;
  Json doc = Json::object();
  // The array's first element is itself an array, so the reader fails at fallback[0] with a plain
  // type error.
  doc["target"]["a"]["fallback"] =
      Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  auto r = read_policy(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, "target.a.fallback[0]");
  EXPECT_EQ(r.error().message, "invalid type: sequence, expected a string");

  std::string nested_maps;
  for (int i = 0; i < depth; ++i) nested_maps += R"({"k":)";
  nested_maps += "{}" + std::string(depth, '}');
  Json doc2 = Json::object();
  // The nested maps fail at their outermost key k, which poll does not accept.
  doc2["target"]["a"]["poll"] = Json::parse(nested_maps);
  r = read_policy(doc2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, "target.a.poll.k");
  EXPECT_EQ(r.error().message,
            "unknown field `k`, expected one of `interval`, `deadline`, `until`");

  // Numbers at the edges of every numeric kind.
  struct Case {
    Json value;
    const char* message;
  };
  // INT64_MIN and UINT64_MAX are integers outside 1..4294967295, so they are invalid values. -0.0
  // stays a floating-point value and is a type error though it equals zero. 1e300 must fail at the
  // same path, but its message is not pinned.
  const Case cases[] = {
      {Json(INT64_MIN), "invalid value: integer `-9223372036854775808`, expected a nonzero u32"},
      {Json(UINT64_MAX), "invalid value: integer `18446744073709551615`, expected a nonzero u32"},
      {Json(-0.0), "invalid type: floating point `-0.0`, expected a nonzero u32"},
      {Json(1e300), nullptr},
  };
  for (const auto& c : cases) {
    // The nested braces build {"target":{"a":{"retry":{"attempts": value}}}}, each key and value
    // pair becoming a one-key object.
    auto res = read_policy(Json{{"target", {{"a", {{"retry", {{"attempts", c.value}}}}}}}});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().path, "target.a.retry.attempts");
    if (c.message) {
      EXPECT_EQ(res.error().message, c.message);
    }
  }
  // failures takes any nonzero u64, so UINT64_MAX, rejected for attempts, is kept unchanged here.
  auto big = read_policy(Json{{"target", {{"a", {{"breaker", {{"failures", UINT64_MAX}}}}}}}});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->target.at("a").breaker->failures, UINT64_MAX);
}

// One warning comes from each section whose breaker sets failures alongside any of window,
// failure_rate or min_calls. defaults.llm, with failures alone, and c.example, without failures,
// give none. Target keys are quoted in the path, and warnings list defaults first, then targets in
// key order, so a.example precedes b.example although the document lists b first.
TEST(InertKnobTest, CountModeWithRateKnobsWarnsPerSection) {
  Policy p = read_ok(R"({
    "defaults": {"outbound": {"breaker": {"failures": 3, "window": "1m"}},
                 "llm": {"breaker": {"failures": 3}}},
    "target": {"b.example": {"breaker": {"failures": 1, "min_calls": 2}},
               "a.example": {"breaker": {"failures": 1, "failure_rate": 0.5}},
               "c.example": {"breaker": {"window": "1m", "failure_rate": 0.5}}}
  })");
  auto text = [](const std::string& path) {
    return "policy " + path +
           ".breaker sets `failures` (count mode) alongside rate-mode knobs "
           "(window/failure_rate/min_calls), which are inert in count mode. Remove `failures` "
           "to select rate mode.";
  };
  EXPECT_EQ(inert_breaker_knob_warnings(p),
            (std::vector<std::string>{text("defaults.outbound"), text("target.\"a.example\""),
                                      text("target.\"b.example\"")}));
  EXPECT_TRUE(inert_breaker_knob_warnings(read_ok("{}")).empty());
}

TEST(PolicyReader, TargetEntriesForRenamedLlmHostsWarnOncePerEntry) {
  Policy p = read_ok(R"({
    "target": {"api.openai.com": {"timeout": "5s"},
               "POST api.anthropic.com/v1/*": {"timeout": "5s"},
               "europe-west4-aiplatform.googleapis.com": {"timeout": "5s"},
               "*.openai.com": {"timeout": "5s"},
               "llm:openai": {"timeout": "5s"},
               "api.example": {"timeout": "5s"}}
  })");
  auto text = [](const std::string& key, const std::string& host, const std::string& llm) {
    return "policy target.\"" + key + "\" never applies: requests to " + host +
           " always resolve to the target \"" + llm + "\". Key the entry \"" + llm +
           "\" (or use defaults.llm) instead.";
  };
  EXPECT_EQ(shadowed_llm_host_warnings(p),
            (std::vector<std::string>{
                text("POST api.anthropic.com/v1/*", "api.anthropic.com", "llm:anthropic"),
                text("api.openai.com", "api.openai.com", "llm:openai"),
                text("europe-west4-aiplatform.googleapis.com",
                     "europe-west4-aiplatform.googleapis.com", "llm:google-genai")}));
}

}  // namespace
}  // namespace trov_core_api

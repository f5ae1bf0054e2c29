// A call run on its own record, without frames for as long as nothing waits
// (Engine::advance) and by the chain's coroutine from where that stops
// (Engine::continue_call), against the same call run whole by the coroutine
// (Engine::execute). For every way the frameless part has to stop and hand over,
// both must show the same: outcomes, counters and report, feed events, log records
// and what the driver was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_driver.h"
#include "trov_core_api/log.h"
#include "trov_core_api/records.h"
#include "trovrun_core/engine/detail/call_run.h"
#include "trovrun_core/engine/engine.h"

namespace trovrun_core::engine {
namespace {

using namespace trov_core_api;

AttemptResult ok(Json value) { return AttemptOk{std::move(value)}; }
AttemptResult fail(uint16_t status, std::optional<uint64_t> retry_after = std::nullopt) {
  return AttemptError{ErrorClass::Http, status, retry_after, "status " + std::to_string(status), std::nullopt};
}

// Everything a run shows, as text.
struct Trace {
  std::vector<std::string> outcomes;
  std::vector<std::string> events;
  std::vector<std::string> logs;
  std::vector<std::string> driver;  // attempts asked for (with deadline and JSON wish), sleeps
  std::string report;
};

// Every level on, so every span records its fields; a span's duration is left out.
class LogLines : public log::Sink {
 public:
  explicit LogLines(std::vector<std::string>& lines) : lines_(lines) { log::set_sink(this); }
  ~LogLines() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message, const log::Fields& fields) override {
    std::string line = std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " + std::string(message);
    for (const auto& [key, value] : fields) {
      if (key != "duration_ms") line += " " + key + "=" + value.dump();
    }
    lines_.push_back(std::move(line));
  }

 private:
  std::vector<std::string>& lines_;
};

// Records the deadline and the JSON wish of each attempt asked for.
class Driver : public ScriptedDriver {
 public:
  Driver(EngineClock& clock, std::vector<AttemptResult> script, bool suspend)
      : ScriptedDriver(clock, std::move(script), suspend) {}
  bool attempt_ready(uint32_t n, std::optional<uint64_t> timeout_ms, AttemptOutput& out) override {
    asked.push_back("attempt " + std::to_string(n) + " timeout " +
                    (timeout_ms ? std::to_string(*timeout_ms) : std::string("none")) +
                    (out.want_json ? " json" : ""));
    return ScriptedDriver::attempt_ready(n, timeout_ms, out);
  }
  std::vector<std::string> asked;
};

std::string show(const Outcome& o) {
  std::string s = std::string(o.result()) + " attempts=" + std::to_string(o.attempts) +
                  " from_cache=" + std::to_string(o.from_cache) + " throttled=" + std::to_string(o.throttled) +
                  " throttle_wait_ms=" + std::to_string(o.throttle_wait_ms) + " breaker=" +
                  std::string(to_string(o.breaker)) + " trace=" + o.trace_id + " waits=";
  for (uint64_t w : o.waits_ms) s += std::to_string(w) + ",";
  if (o.payload) s += " payload=" + o.payload->json().dump();
  if (o.error) {
    s += " error=" + std::string(to_string(o.error->code)) + "/" + std::string(to_string(o.error->cls)) + "/" +
         (o.error->http_status ? std::to_string(*o.error->http_status) : "-") + "/" + o.error->message;
  }
  return s;
}

struct CallSpec {
  std::vector<AttemptResult> script;
  uint64_t advance_before_ms = 0;  // the clock moves this far before the call
  const char* op = "POST /x";
  bool idempotent = true;
  std::optional<std::string> args_hash = std::nullopt;
  uint32_t v = 1;
};

struct Scenario {
  const char* name;
  const char* policy;
  std::vector<CallSpec> calls;
};

// How the frameless part is driven: a driver that answers at once (synchronous
// calls), one that suspends at every wait with the coroutine taking the call over
// where the record stopped, and one whose owner answers the first attempt and
// hands the answer to the record (as the asyncio driver does).
enum class Mode { Blocking, Suspending, OwnerAnswers };

struct FastPathTest : ::testing::TestWithParam<Mode> {
  bool suspends() const { return GetParam() != Mode::Blocking; }

  static Request request(const CallSpec& c) {
    Request r;
    r.v = c.v;
    r.target = "svc";
    r.op = c.op;
    r.idempotent = c.idempotent;
    r.args_hash = c.args_hash;
    return r;
  }

  // Drives a started chain to its end.
  static Outcome finish(RootTask<Outcome>& task, bool& finished, ScriptedDriver& d) {
    while (!finished) {
      if (!d.step()) throw std::logic_error("the call waits for nothing the driver can give");
    }
    return task.take();
  }

  Outcome run_fast(Engine& engine, Request r, ScriptedDriver& d) {
    CallRun run(engine, std::move(r), d);
    while (true) {
      if (engine.advance(run)) return run.take_outcome();
      if (GetParam() != Mode::OwnerAnswers || !run.awaits_attempt()) break;
      EXPECT_TRUE(d.attempt_suspend(run.attempt_number(), run.attempt_timeout_ms(), run.attempt_output(),
                                    std::noop_coroutine()));
      EXPECT_TRUE(d.step());
      run.attempt_answered();
    }
    bool finished = false;
    RootTask<Outcome> task(engine.continue_call(run), [](void* f) { *static_cast<bool*>(f) = true; }, &finished);
    task.start();
    return finish(task, finished, d);
  }

  // Runs the scenario's calls one after another on a fresh engine; `fast` picks
  // the way. With `drop`, the last call is dropped at its first wait (or its first
  // sleep, with `in_sleep`) instead, and the same call made again after it.
  Trace play(const Scenario& s, bool fast, bool drop = false, bool in_sleep = false) {
    Trace t;
    LogLines logs(t.logs);
    auto clock = std::make_shared<EngineClock>(true);
    Engine engine(clock, std::make_unique<RecordingHook>(t.events));
    EXPECT_TRUE(engine.configure(Json::parse(s.policy)).ok());
    for (size_t i = 0; i < s.calls.size(); ++i) {
      const CallSpec& c = s.calls[i];
      clock->advance(c.advance_before_ms);
      Driver d(*clock, c.script, suspends());
      if (drop && i + 1 == s.calls.size()) {
        abandon(engine, request(c), d, fast, in_sleep);
        Driver again(*clock, {ok(Json("again"))}, false);
        t.outcomes.push_back(show(run_to_end(engine, request(c), again)));
      } else {
        t.outcomes.push_back(show(fast ? run_fast(engine, request(c), d) : run_to_end(engine, request(c), d)));
      }
      for (const std::string& a : d.asked) t.driver.push_back(a);
      for (uint64_t ms : d.sleeps) t.driver.push_back("sleep " + std::to_string(ms));
    }
    t.report = engine.report().dump();
    return t;
  }

  // Starts the call and drops it once it waits (for a sleep, with `in_sleep`), as
  // a cancelled asyncio call is dropped.
  void abandon(Engine& engine, Request r, ScriptedDriver& d, bool fast, bool in_sleep) {
    auto time_to_drop = [&] { return !in_sleep || !d.sleeps.empty(); };
    bool finished = false;
    auto done = [](void* f) { *static_cast<bool*>(f) = true; };
    if (!fast) {
      RootTask<Outcome> task(engine.execute(std::move(r), d), done, &finished);
      task.start();
      while (!finished && !time_to_drop()) d.step();
      EXPECT_FALSE(finished);
      return;
    }
    CallRun run(engine, std::move(r), d);
    while (true) {
      if (engine.advance(run)) {
        ADD_FAILURE() << "the call did not wait";
        return;
      }
      if (GetParam() != Mode::OwnerAnswers || !run.awaits_attempt()) break;
      if (time_to_drop()) return;  // the owner drops the record
      EXPECT_TRUE(d.attempt_suspend(run.attempt_number(), run.attempt_timeout_ms(), run.attempt_output(),
                                    std::noop_coroutine()));
      EXPECT_TRUE(d.step());
      run.attempt_answered();
    }
    RootTask<Outcome> task(engine.continue_call(run), done, &finished);
    task.start();
    while (!finished && !time_to_drop()) d.step();
    EXPECT_FALSE(finished);
  }

  static void expect_same(const Trace& full, const Trace& fast) {
    EXPECT_EQ(full.outcomes, fast.outcomes);
    EXPECT_EQ(full.events, fast.events);
    EXPECT_EQ(full.logs, fast.logs);
    EXPECT_EQ(full.driver, fast.driver);
    EXPECT_EQ(full.report, fast.report);
  }
};

constexpr const char* kLayers = R"js({"target": {"svc": {
    "retry": {"attempts": 3, "schedule": "fixed(100ms)"},
    "breaker": {"failures": 5, "cooldown": "15s"}, "rate": "1000/s"}}})js";
constexpr const char* kOneShotBreaker = R"js({"target": {"svc": {
    "retry": {"attempts": 1}, "breaker": {"failures": 1, "cooldown": "1m"}}}})js";

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"nothing waits", kLayers, {{{ok(Json{{"n", 1}})}}, {{ok(Json(2))}}}},
      // Without a policy the default retry jitters its back-off: no retry here.
      {"no policy", R"js({})js", {{{ok(Json(1))}}, {{fail(400)}}}},
      {"unsupported envelope version", kLayers, {{{ok(Json(1))}, 0, "POST /x", true, std::nullopt, 2}}},
      {"throttle wait", R"js({"target": {"svc": {"rate": "1/s", "retry": {"attempts": 2, "schedule": "fixed(50ms)"}}}})js",
       {{{ok(Json(1))}}, {{ok(Json(2))}}, {{fail(503), ok(Json(3))}}}},
      {"breaker open, then half-open probes", kOneShotBreaker,
       {{{fail(500)}},
        {{ok(Json(1))}},
        {{fail(500)}, 60'000},
        {{ok(Json(2))}, 60'000},
        {{ok(Json(3))}}}},
      {"first attempt fails and is retried", kLayers, {{{fail(503), fail(503, 250), ok(Json(7))}}}},
      {"first attempt fails for good", kLayers,
       {{{fail(400)}}, {{fail(503)}, 0, "POST /x", false}, {{fail(500), fail(500), fail(500)}}}},
      {"cache miss then hit", R"js({"target": {"svc": {"cache": {"ttl": "1h"}, "rate": "1000/s"}}})js",
       {{{ok(Json{{"v", 1}})}, 0, "POST /x", true, "h1"},
        {{ok(Json{{"v", 2}})}, 0, "POST /x", true, "h1"},
        {{ok(Json{{"v", 3}})}, 0, "POST /x", true, std::nullopt}}},
      {"timeout configured", R"js({"target": {"svc": {"timeout": "2s",
                                  "retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}})js",
       {{{ok(Json(1))}}, {{fail(503), ok(Json(2))}}, {{ok(Json(3))}, 0, "POST /x", false}}},
      {"poll", R"js({"target": {"svc": {"poll": {"interval": "1s", "deadline": "10s",
                     "until": {"field": "state", "terminal": ["done"]}}}}})js",
       {{{ok(Json{{"state", "running"}}), ok(Json{{"state", "done"}})}, 0, "GET /job"},
        {{ok(Json{{"state", "running"}})}, 0, "POST /job"}}},
  };
  return all;
}

TEST_P(FastPathTest, EveryHandOverGivesWhatTheWholeCoroutineGives) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    Trace full = play(s, false);
    Trace fast = play(s, true);
    ASSERT_FALSE(full.outcomes.empty());
    expect_same(full, fast);
  }
}

TEST_P(FastPathTest, ACallDroppedAtItsFirstWaitEndsAlikeAndGivesBackWhatItHeld) {
  if (!suspends()) GTEST_SKIP() << "a blocking driver never leaves a call waiting";
  struct Dropped {
    Scenario scenario;
    bool in_sleep;
  };
  const std::vector<Dropped> dropped = {
      // Dropped in its throttle wait: the slot goes back, so the same call made
      // again waits no longer than the dropped one would have.
      {{"in a throttle wait", R"js({"target": {"svc": {"rate": "1/s"}}})js", {{{ok(Json(1))}}, {{ok(Json(2))}}}},
       true},
      {{"while its first attempt runs", kLayers, {{{ok(Json(1))}}}}, false},
      {{"in a back-off", kLayers, {{{fail(503), ok(Json(1))}}}}, true},
  };
  for (const Dropped& d : dropped) {
    SCOPED_TRACE(d.scenario.name);
    Trace full = play(d.scenario, false, true, d.in_sleep);
    Trace fast = play(d.scenario, true, true, d.in_sleep);
    expect_same(full, fast);
    EXPECT_NE(full.events.end(), std::find_if(full.events.begin(), full.events.end(), [](const std::string& e) {
                return e.find("abandoned") != std::string::npos;
              }));
  }
}

TEST_P(FastPathTest, AWaitAnywhereLeavesTheRestToTheCoroutine) {
  // Where the frameless part stops: it finishes alone only when nothing waits.
  struct Case {
    const char* name;
    const char* policy;
    std::vector<AttemptResult> script;
    const char* op;
    bool finishes;  // with a blocking driver
  };
  const Case cases[] = {
      {"nothing waits", kLayers, {ok(Json(1))}, "POST /x", true},
      {"a terminal failure", kLayers, {fail(400)}, "POST /x", true},
      {"a retry", kLayers, {fail(503), ok(Json(1))}, "POST /x", false},
      {"the cache", R"js({"target": {"svc": {"cache": {"ttl": "1h"}}}})js", {ok(Json(1))}, "POST /x", false},
      {"polling", R"js({"target": {"svc": {"poll": {"interval": "1s", "deadline": "10s",
                       "until": {"field": "state", "terminal": ["done"]}}}}})js",
       {ok(Json{{"state", "done"}})}, "GET /job", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<EngineClock>(true);
    Engine engine(clock, nullptr);
    ASSERT_TRUE(engine.configure(Json::parse(c.policy)).ok());
    Driver d(*clock, c.script, suspends());
    CallSpec spec{c.script, 0, c.op};
    CallRun run(engine, request(spec), d);
    const bool finished = engine.advance(run);
    EXPECT_EQ(finished, c.finishes && !suspends());
    if (suspends() && !finished && c.finishes) {
      EXPECT_TRUE(run.awaits_attempt());
    }
    if (!finished) {
      RootTask<Outcome> task(engine.continue_call(run));
      task.start();
      EXPECT_THROW(engine.advance(run), std::logic_error);  // the coroutine owns the call now
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, FastPathTest, ::testing::Values(Mode::Blocking, Mode::Suspending, Mode::OwnerAnswers),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::Blocking: return "Blocking";
                             case Mode::Suspending: return "Suspending";
                             case Mode::OwnerAnswers: return "OwnerAnswers";
                           }
                           return "";
                         });

}  // namespace
}  // namespace trovrun_core::engine

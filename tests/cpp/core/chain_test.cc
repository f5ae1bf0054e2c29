// The whole layer chain, run through scripted drivers on a paused clock: one that
// completes every wait at once (as synchronous calls do) and one that suspends the
// chain at every wait and resumes it from the test (as the asyncio driver does).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scripted_driver.h"
#include "trov_core_api/records.h"
#include "trovrun_core/engine/engine.h"

namespace trovrun_core::engine {
namespace {

using namespace trov_core_api;

// Runs the engine's whole layer chain (retry with back-off, breaker, rate limit, polling) with a
// ScriptedDriver that either suspends at each wait or not, chosen by the test parameter. The
// fixture gives each test one engine sharing its clock, configures it from a JSON policy and runs
// one request to its end through run_to_end. Each test then checks the Outcome, what the driver
// was asked (attempt numbers, sleeps) and the per-target counters read from engine.report(). The
// helpers ok and fail build scripted attempt results, fail with an HTTP status and an optional
// retry-after. The last test drives a RootTask by hand so it can drop a call in the middle of a
// wait.
AttemptResult ok(int value) { return AttemptOk{Json(value)}; }
AttemptResult fail(uint16_t status, std::optional<uint64_t> retry_after = std::nullopt) {
  return AttemptError{ErrorClass::Http, status, retry_after, "status " + std::to_string(status),
                      std::nullopt};
}

// The engine is built from the same shared clock the tests keep, so clock->advance moves the time
// the engine sees.
struct ChainTest : ::testing::TestWithParam<bool> {
  std::shared_ptr<EngineClock> clock = std::make_shared<EngineClock>(true);
  Engine engine{clock};

  void configure(const char* policy) { ASSERT_TRUE(engine.configure(Json::parse(policy)).ok()); }

  // Every request uses op "GET /x"; only the target and the idempotent flag vary.
  Outcome run(ScriptedDriver& driver, const char* target = "svc", bool idempotent = true) {
    Request r;
    r.target = target;
    r.op = "GET /x";
    r.idempotent = idempotent;
    return run_to_end(engine, std::move(r), driver);
  }
  // The same script runs blocking or suspending depending on GetParam(), so every TEST_P checks
  // both ways.
  ScriptedDriver driver(std::vector<AttemptResult> script) {
    return ScriptedDriver(*clock, std::move(script), GetParam());
  }
  Json counters(const char* target = "svc") { return engine.report()["targets"][target]; }
};

TEST_P(ChainTest, RetriesWithBackoffUntilSuccessAndCountsEveryStep) {
  // A fixed 100 ms schedule with three attempts allows two back-offs.
  configure(R"js({"defaults": {"outbound": {"retry": {"attempts": 3, "schedule": "fixed(100ms)"}}}})js");
  auto d = driver({fail(503), fail(503, 250), ok(7)});
  Outcome o = run(d);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.payload->json(), Json(7));
  EXPECT_EQ(o.attempts, 3u);
  // First wait: the schedule gives 100. Second wait: the failure carries a retry-after of 250,
  // which is above 100, so 250 wins.
  EXPECT_EQ(o.waits_ms, (std::vector<uint64_t>{100, 250}));  // Retry-After is a floor
  EXPECT_EQ(d.attempts, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(o.trace_id, "t-000001");
  Json c = counters();
  EXPECT_EQ(c["calls"], 1);
  EXPECT_EQ(c["attempts"], 3);
  EXPECT_EQ(c["retries"], 2);
  EXPECT_EQ(c["successes"], 1);
  // 100 + 250 = 350 ms: only the back-offs move the clock here.
  EXPECT_EQ(engine.report()["clock_ms"], 350);
}

TEST_P(ChainTest, ExhaustedRetriesEndWithE010AndOpenTheBreaker) {
  // One failure opens the breaker for a minute, and a zero back-off keeps the clock still between
  // the two attempts.
  configure(R"js({"target": {"svc": {"retry": {"attempts": 2, "schedule": "fixed(0ms)"},
                                   "breaker": {"failures": 1, "cooldown": "1m"}}}})js");
  auto failing = driver({fail(500)});
  Outcome first = run(failing);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code, ErrorCode::E010);
  EXPECT_EQ(first.breaker, BreakerState::Open);

  // With the breaker open, the call is rejected with E012 before any attempt, so this driver's
  // script is never touched.
  auto unused = driver({ok(1)});
  Outcome rejected = run(unused);
  ASSERT_TRUE(rejected.error);
  EXPECT_EQ(rejected.error->code, ErrorCode::E012);
  EXPECT_TRUE(unused.attempts.empty());
  Json c = counters();
  EXPECT_EQ(c["failures"], 2);
  EXPECT_EQ(c["breaker_opens"], 1);
  EXPECT_EQ(c["breaker_state"], "open");

  clock->advance(60'000);  // past the cooldown: a probe that succeeds closes it
  auto probe = driver({ok(2)});
  EXPECT_TRUE(run(probe).ok);
  EXPECT_EQ(counters()["breaker_state"], "closed");
}

TEST_P(ChainTest, RateLimitSpacesCallsOnTheVirtualClock) {
  // A rate of 2 per second gives two calls at once, and each later call is spaced 500 ms from the
  // one before.
  configure(R"js({"target": {"svc": {"rate": "2/s"}}})js");
  std::vector<uint64_t> waits;
  for (int i = 0; i < 4; ++i) {
    auto d = driver({ok(i)});
    Outcome o = run(d);
    EXPECT_TRUE(o.ok);
    waits.push_back(o.throttle_wait_ms);
  }
  // Two slots at once, then one every 500 ms (each wait already moved the clock).
  EXPECT_EQ(waits, (std::vector<uint64_t>{0, 0, 500, 500}));
  EXPECT_EQ(counters()["throttled"], 2);
}

TEST_P(ChainTest, PollingRepeatsUntilTheFieldIsTerminal) {
  // Each response whose state is not in the terminal list is followed by one 1 s sleep: running,
  // running, done gives two sleeps and three attempts.
  configure(R"js({"target": {"svc": {"poll": {"interval": "1s", "deadline": "10s",
                                            "until": {"field": "state", "terminal": ["done"]}}}}})js");
  auto d = driver({AttemptOk{Json{{"state", "running"}}}, AttemptOk{Json{{"state", "running"}}},
                   AttemptOk{Json{{"state", "done"}}}});
  Outcome o = run(d);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.payload->json()["state"], "done");
  EXPECT_EQ(o.attempts, 3u);
  EXPECT_TRUE(o.waits_ms.empty());  // poll intervals are not back-off waits
  EXPECT_EQ(d.sleeps, (std::vector<uint64_t>{1000, 1000}));
}

// The test names end in Blocking or Suspending, after the driver's mode.
INSTANTIATE_TEST_SUITE_P(Drivers, ChainTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Suspending" : "Blocking"; });

// Expects the task to be finished right after start(), which holds only for a driver built not to
// suspend; take() then yields its Outcome.
Outcome run_blocking(Engine& engine, const Request& r, Driver& d) {
  RootTask<Outcome> task(engine.execute(r, d));
  task.start();
  EXPECT_TRUE(task.done());
  return task.take();
}

// With 1/s, the first call takes the slot at time 0, so the next call must wait 1000 ms.
TEST(Chain, AbandoningACallMidWaitGivesItsRateSlotBackAndFreesTheFrame) {
  auto clock = std::make_shared<EngineClock>(true);
  Engine engine(clock);
  ASSERT_TRUE(engine.configure(Json::parse(R"js({"target": {"svc": {"rate": "1/s"}}})js")).ok());
  Request r;
  r.target = "svc";
  r.op = "GET /x";
  ScriptedDriver first(*clock, {ok(1)}, false);
  EXPECT_TRUE(run_blocking(engine, r, first).ok);

  // A suspending driver stops the task at its first wait instead of finishing it.
  ScriptedDriver abandoned(*clock, {ok(2)}, true);
  {
    RootTask<Outcome> task(engine.execute(r, abandoned));
    task.start();  // suspended in its throttle wait
    EXPECT_EQ(abandoned.sleeps, (std::vector<uint64_t>{1000}));
  }  // dropped mid-wait

  ScriptedDriver next(*clock, {ok(3)}, false);
  // The third call waits 1000 ms, the same as the dropped call did, rather than a further second:
  // the dropped call's slot was given back.
  EXPECT_EQ(run_blocking(engine, r, next).throttle_wait_ms, 1000u);
}

}  // namespace
}  // namespace trovrun_core::engine

// What the layer chain reports to the live feed: each event at its point in the
// chain, stamped with the engine's time, and the call_start line named in the
// engine's error messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scripted_driver.h"
#include "trov_core_api/records.h"
#include "trovrun_core/engine/engine.h"

namespace trovrun_core::engine {
namespace {

using namespace trov_core_api;

// An HTTP attempt error whose message is "status N".
AttemptResult fail(uint16_t status) {
  return AttemptError{ErrorClass::Http, status, std::nullopt, "status " + std::to_string(status), std::nullopt};
}

// RecordingHook collects every event line. run sends an idempotent GET to "svc" in blocking driver
// mode, with envelope version v.
struct ChainEventsTest : ::testing::Test {
  std::vector<std::string> lines;
  std::shared_ptr<EngineClock> clock = std::make_shared<EngineClock>(true);
  Engine engine{clock, std::make_unique<RecordingHook>(lines)};

  Outcome run(std::vector<AttemptResult> script, uint32_t v = 1) {
    ScriptedDriver driver(*clock, std::move(script), false);
    Request r;
    r.v = v;
    r.target = "svc";
    r.op = "GET /x";
    r.idempotent = true;
    return run_to_end(engine, std::move(r), driver);
  }
  // Returns the lines gathered so far and clears them.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

TEST_F(ChainEventsTest, EachLayerReportsAtItsPointAndErrorsNameTheCallStartLine) {
  ASSERT_TRUE(engine
                  .configure(Json::parse(R"js({"target": {"svc": {
                      "retry": {"attempts": 2, "schedule": "fixed(100ms)"}, "rate": "1/s",
                      "breaker": {"failures": 1, "cooldown": "1m"}}}})js"))
                  .ok());
  // Two 503s use up both attempts. The back-off moves the clock from 0 to 100, and the second
  // failure opens the breaker for 60000 ms.
  Outcome failed = run({fail(503), fail(503)});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, ErrorCode::E010);
  EXPECT_TRUE(failed.error->message.ends_with(" trace: trov trace 0190aabbccd-1234#0")) << failed.error->message;
  const std::string c1 = R"("call":"t-000001","target":"svc")";
  EXPECT_EQ(take(), (std::vector<std::string>{
                        R"("ms":0,"event":"call_start",)" + c1 + R"(,"op":"GET /x")",
                        R"("ms":0,"event":"attempt_start",)" + c1 + R"(,"attempt":1)",
                        R"("ms":0,"event":"attempt_error",)" + c1 + R"(,"attempt":1,"class":"http","http_status":503,"message":"status 503")",
                        R"("ms":0,"event":"backoff",)" + c1 + R"(,"attempt":1,"wait_ms":100)",
                        R"("ms":100,"event":"attempt_start",)" + c1 + R"(,"attempt":2)",
                        R"("ms":100,"event":"attempt_error",)" + c1 + R"(,"attempt":2,"class":"http","http_status":503,"message":"status 503")",
                        R"("ms":100,"event":"breaker_open",)" + c1 + R"(,"cooldown_ms":60000)",
                        R"("ms":100,"event":"call_end",)" + c1 + R"(,"result":"error","code":"TROV-E010","attempts":2)",
                    }));

  // Throttled behind the first call's token, then refused by the open breaker.
  lines.resize(9);  // the next call_start is line 9
  // The first call's token was taken at 0 with a rate of 1/s, so the next token is free at 1000.
  // At clock 100 the call throttles 900 ms, then the open breaker rejects it at 1000 with no
  // attempts.
  Outcome rejected = run({});
  ASSERT_TRUE(rejected.error);
  EXPECT_EQ(rejected.error->code, ErrorCode::E012);
  EXPECT_TRUE(rejected.error->message.ends_with("attempted. trace: trov trace 0190aabbccd-1234#9"))
      << rejected.error->message;
  const std::string c2 = R"("call":"t-000002","target":"svc")";
  std::vector<std::string> second = take();
  // Drops the nine placeholder lines that pushed this call_start to index 9.
  second.erase(second.begin(), second.begin() + 9);
  EXPECT_EQ(second, (std::vector<std::string>{
                        R"("ms":100,"event":"call_start",)" + c2 + R"(,"op":"GET /x")",
                        R"("ms":100,"event":"throttle",)" + c2 + R"(,"wait_ms":900)",
                        R"("ms":1000,"event":"breaker_reject",)" + c2,
                        R"("ms":1000,"event":"call_end",)" + c2 + R"(,"result":"error","code":"TROV-E012","attempts":0)",
                    }));

  // The clock goes from 1000 to 61000, past the breaker's reopening time of 100 + 60000. The call
  // is admitted half-open, and its successful probe closes the breaker.
  clock->advance(60'000);  // past the cooldown: a probe that succeeds closes the breaker
  EXPECT_TRUE(run({AttemptOk{Json(1)}}).ok);
  const std::string c3 = R"("call":"t-000003","target":"svc")";
  EXPECT_EQ(take(), (std::vector<std::string>{
                        R"("ms":61000,"event":"call_start",)" + c3 + R"(,"op":"GET /x")",
                        R"("ms":61000,"event":"breaker_half_open",)" + c3,
                        R"("ms":61000,"event":"attempt_start",)" + c3 + R"(,"attempt":1)",
                        R"("ms":61000,"event":"breaker_close",)" + c3,
                        R"("ms":61000,"event":"call_end",)" + c3 + R"(,"result":"ok","attempts":1)",
                    }));
}

TEST_F(ChainEventsTest, AnUnsupportedVersionShowsOnlyStartAndEndAndNoTraceSuffix) {
  // Envelope version 2 is refused with E004 before any layer runs. The feed gets only call_start
  // and call_end, and the message carries no trace suffix.
  Outcome o = run({AttemptOk{Json(1)}}, 2);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message, "unsupported envelope version 2");
  std::vector<std::string> got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("call_start"), std::string::npos);
  EXPECT_NE(got[1].find(R"("code":"TROV-E004","attempts":0)"), std::string::npos);
}

TEST_F(ChainEventsTest, ACallDroppedWhileItWaitsEndsAsAbandonedWithItsAttempts) {
  ASSERT_TRUE(engine
                  .configure(Json::parse(
                      R"js({"target": {"svc": {"retry": {"attempts": 3, "schedule": "fixed(100ms)"}}}})js"))
                  .ok());
  // Suspending mode. The script holds one failure, and the second attempt is never reached.
  ScriptedDriver driver(*clock, {fail(503)}, true);
  Request r;
  r.target = "svc";
  r.op = "GET /x";
  r.idempotent = true;
  RootTask<Outcome> task(engine.execute(std::move(r), driver), nullptr, nullptr);
  task.start();
  // No clock time passes, so the back-off line and the abandoned call_end are both stamped 0.
  ASSERT_TRUE(driver.step());  // attempt 1 fails; the chain now sleeps in its back-off
  EXPECT_EQ(take().back(), R"("ms":0,"event":"backoff","call":"t-000001","target":"svc","attempt":1,"wait_ms":100)");
  task.reset();  // as a cancelled asyncio call's task is
  EXPECT_EQ(take(), (std::vector<std::string>{
                        R"("ms":0,"event":"call_end","call":"t-000001","target":"svc","result":"abandoned","attempts":1)"}));

  // A call that ends is not also reported as abandoned when its task goes.
  EXPECT_TRUE(run({AttemptOk{Json(1)}}).ok);
  // The second call finished normally. Its last line is the ok call_end, not an abandoned one.
  EXPECT_EQ(take().back(), R"("ms":0,"event":"call_end","call":"t-000002","target":"svc","result":"ok","attempts":1)");
}

TEST(ChainWithoutFeed, ErrorsCarryNoTraceSuffix) {
  auto clock = std::make_shared<EngineClock>(true);
  // With no event hook, errors name no feed line.
  Engine engine{clock, nullptr};
  ASSERT_TRUE(engine.configure(Json::parse(R"js({"target": {"svc": {"retry": {"attempts": 1}}}})js")).ok());
  ScriptedDriver driver(*clock, {fail(503)}, false);
  Request r;
  r.target = "svc";
  r.op = "GET /x";
  bool finished = false;
  RootTask<Outcome> task(engine.execute(std::move(r), driver), [](void* f) { *static_cast<bool*>(f) = true; },
                         &finished);
  task.start();
  while (!finished) EXPECT_TRUE(driver.step());
  Outcome o = task.take();
  ASSERT_TRUE(o.error);
  // No feed line exists to point at, so the message has no "trace:" part.
  EXPECT_EQ(o.error->message.find("trace:"), std::string::npos) << o.error->message;
  engine.flush_events();  // no feed: returns at once
}

}  // namespace
}  // namespace trovrun_core::engine

/*
 * Tests the circuit breaker. BreakerMode::of reads a policy as count mode, which counts
 * consecutive failures, or as rate mode, which takes the failure share over a time window. A
 * Breaker is driven by two calls. admit(now) says whether a call may run: Closed, HalfOpen or
 * Rejected. record(policy, admission, success, now) takes the admission the call got and returns a
 * transition only when the state changes. Times are plain millisecond numbers passed in, so each
 * test sets the clock itself.
 */
#include "trovrun_core/engine/detail/breaker.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace trovrun_core::engine {
namespace {

using trov_core_api::BreakerPolicy;
using T = BreakerTransition;

// Count mode opens after `failures` consecutive failures. The cooldown defaults to 15000 ms.
BreakerPolicy count_mode(uint64_t failures, uint64_t cooldown = 15000) {
  BreakerPolicy p;
  p.failures = failures;
  p.cooldown = cooldown;
  return p;
}

// When min_calls is left unset, BreakerMode::of fills in 10, as the next test checks.
BreakerPolicy rate_mode(uint64_t window, double rate, std::optional<uint32_t> min_calls = std::nullopt) {
  BreakerPolicy p;
  p.window = window;
  p.failure_rate = rate;
  p.min_calls = min_calls;
  return p;
}

TEST(BreakerMode, PicksCountRateOrTheDefault) {
  // With no knobs set the policy falls back to count mode with a threshold of 5.
  BreakerMode empty = BreakerMode::of(BreakerPolicy{});
  EXPECT_FALSE(empty.rate);
  EXPECT_EQ(empty.threshold, 5u);

  BreakerPolicy both = rate_mode(60000, 0.5, 3);
  both.failures = 2;  // count mode wins; the rate knobs are inert
  EXPECT_FALSE(BreakerMode::of(both).rate);
  EXPECT_EQ(BreakerMode::of(both).threshold, 2u);

  BreakerMode rate = BreakerMode::of(rate_mode(60000, 0.5));
  EXPECT_TRUE(rate.rate);
  EXPECT_EQ(rate.min_calls, 10u);
  EXPECT_EQ(rate.window_ms, 60000u);
}

// Failures at 0 to 3 leave the breaker closed, and the fifth, at 100, opens it until 100 + 15000 =
// 15100. admit rejects up to 15099 and gives HalfOpen at exactly 15100.
TEST(Breaker, DefaultSectionOpensOnTheFifthFailureAndRejectsUntilTheCooldown) {
  const BreakerPolicy p;  // {}: count mode, threshold 5, cooldown 15 s
  Breaker b;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b.admit(i), Admission::Closed);
    EXPECT_EQ(b.record(p, Admission::Closed, false, i), std::nullopt);
  }
  EXPECT_EQ(b.record(p, Admission::Closed, false, 100), T::Opened);
  EXPECT_EQ(b.opens, 1u);
  EXPECT_EQ(b.admit(100), Admission::Rejected);
  EXPECT_EQ(b.admit(15099), Admission::Rejected);
  EXPECT_TRUE(b.open_at(15099));
  EXPECT_EQ(b.admit(15100), Admission::HalfOpen);
  EXPECT_FALSE(b.open_at(15100));
}

TEST(Breaker, FailedProbeReopensForAFreshCooldown) {
  const BreakerPolicy p = count_mode(1, 1000);
  Breaker b;
  EXPECT_EQ(b.record(p, Admission::Closed, false, 0), T::Opened);
  ASSERT_EQ(b.admit(1500), Admission::HalfOpen);
  // A failed probe at 1500 starts a new cooldown from 1500, not from the first opening, so calls
  // are rejected until 2500.
  EXPECT_EQ(b.record(p, Admission::HalfOpen, false, 1500), T::Opened);
  EXPECT_EQ(b.opens, 2u);
  EXPECT_EQ(b.admit(2499), Admission::Rejected);
  EXPECT_EQ(b.admit(2500), Admission::HalfOpen);
}

TEST(Breaker, SuccessfulProbeClosesAndCountingStartsAgain) {
  const BreakerPolicy p = count_mode(2, 1000);
  Breaker b;
  b.record(p, Admission::Closed, false, 0);
  EXPECT_EQ(b.record(p, Admission::Closed, false, 0), T::Opened);
  // The probe's success closes the breaker, and admit at the same instant lets calls through
  // normally again.
  EXPECT_EQ(b.record(p, Admission::HalfOpen, true, 1000), T::Closed);
  EXPECT_EQ(b.admit(1000), Admission::Closed);
  EXPECT_EQ(b.record(p, Admission::Closed, false, 1001), std::nullopt);  // 1 of 2
  EXPECT_EQ(b.record(p, Admission::Closed, true, 1002), std::nullopt);   // resets
  EXPECT_EQ(b.record(p, Admission::Closed, false, 1003), std::nullopt);
  EXPECT_EQ(b.record(p, Admission::Closed, false, 1004), T::Opened);
  EXPECT_EQ(b.opens, 2u);
}

TEST(Breaker, SuccessOfACallAdmittedBeforeTheOpeningClosesIt) {
  // An hour-long cooldown cannot have run out by 10 ms, so the success itself must close the
  // breaker.
  const BreakerPolicy p = count_mode(1, 60000);
  Breaker b;
  EXPECT_EQ(b.record(p, Admission::Closed, false, 0), T::Opened);
  // The success carries a Closed admission even though the breaker is open, because that call was
  // admitted before the failure at 0.
  EXPECT_EQ(b.record(p, Admission::Closed, true, 10), T::Closed);
  EXPECT_EQ(b.admit(11), Admission::Closed);
}

TEST(Breaker, RateModeNeedsMinCallsSamples) {
  const BreakerPolicy p = rate_mode(60000, 0.5);
  Breaker b;
  // Nine failures are below min_calls of 10, so none can open the breaker, however bad the rate.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(b.record(p, Admission::Closed, false, i), std::nullopt) << i;
  EXPECT_EQ(b.record(p, Admission::Closed, false, 9), T::Opened);
  // Opening clears the window, so counting starts afresh after the cooldown.
  EXPECT_TRUE(b.window.empty());
}

TEST(Breaker, RateModeTenthSampleDecidesAtExactlyTheRate) {
  const BreakerPolicy p = rate_mode(60000, 0.5);
  auto nine = [&] {
    Breaker b;
    // Four failures and five successes: nine samples, one short of min_calls.
    for (int i = 0; i < 4; ++i) b.record(p, Admission::Closed, false, i);
    for (int i = 0; i < 5; ++i) b.record(p, Admission::Closed, true, 10 + i);
    return b;
  };
  Breaker fails = nine();
  EXPECT_EQ(fails.record(p, Admission::Closed, false, 20), T::Opened);  // 5/10 >= 0.5
  Breaker succeeds = nine();
  EXPECT_EQ(succeeds.record(p, Admission::Closed, true, 20), std::nullopt);  // successes never open
  EXPECT_EQ(succeeds.window.size(), 10u);
}

TEST(Breaker, RateModeDropsSamplesExactlyWindowOld) {
  // A rate of 1.0 opens only when every sample in the window is a failure, and min_calls 3 makes
  // the third sample the first one counted.
  const BreakerPolicy p = rate_mode(1000, 1.0, 3);
  Breaker b;
  b.record(p, Admission::Closed, false, 0);
  b.record(p, Admission::Closed, false, 1);
  // At 1000 the sample taken at 0 is exactly a window old and leaves: two samples.
  EXPECT_EQ(b.record(p, Admission::Closed, true, 1000), std::nullopt);
  EXPECT_EQ(b.window.size(), 2u);
  // The failure at 1 is still inside the window. The sample at 0 has left.
  EXPECT_EQ(b.window_failures, 1u);
  // At 1001 the failure at 1 leaves too; one failure and one success remain, plus
  // this failure: 2 of 3 is below a rate of 1.
  EXPECT_EQ(b.record(p, Admission::Closed, false, 1001), std::nullopt);
  // The window now holds the success at 1000 and the failure at 1001.
  EXPECT_EQ(b.window.size(), 2u);
}

TEST(Breaker, HugeCooldownSaturates) {
  const BreakerPolicy p = count_mode(1, UINT64_MAX);
  Breaker b;
  // 5 + UINT64_MAX would wrap, so open_until is clamped at UINT64_MAX and the breaker stays open
  // at UINT64_MAX - 1.
  EXPECT_EQ(b.record(p, Admission::Closed, false, 5), T::Opened);
  EXPECT_EQ(b.open_until, UINT64_MAX);
  EXPECT_EQ(b.admit(UINT64_MAX - 1), Admission::Rejected);
}

}  // namespace
}  // namespace trovrun_core::engine

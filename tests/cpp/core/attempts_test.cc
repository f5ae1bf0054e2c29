/*
 * Tests the retry timing helpers from attempts.h. jitter_between takes a wait and a random 64-bit
 * word and returns a wait from half the wait up to the full wait. backoff_wait gives the wait
 * before a numbered attempt from a policy's schedule, and an optional server-given wait acts as
 * its lower bound. Random words come from wyrand_next with a fixed seed, so every run draws the
 * same values.
 */
#include "trovrun_core/engine/detail/attempts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "trov_core_api/grammar.h"
#include "trov_core_api/random.h"

namespace trovrun_core::engine {
namespace {

using trov_core_api::RetryPolicy;
using trov_core_api::wyrand_next;

// The random word's two ends pin the range: 0 gives exactly w/2 and UINT64_MAX gives exactly w.
// With w of 1 the half rounds down to 0, and w of UINT64_MAX checks that the arithmetic does not
// overflow.
TEST(Jitter, StaysWithinHalfToFull) {
  const uint64_t extremes[] = {0, 1, UINT64_MAX / 2, UINT64_MAX - 1, UINT64_MAX};
  for (uint64_t w : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{200}, uint64_t{30000}, UINT64_MAX}) {
    for (uint64_t r : extremes) {
      uint64_t j = jitter_between(w, r);
      EXPECT_GE(j, w / 2) << w << " " << r;
      EXPECT_LE(j, w) << w << " " << r;
    }
    EXPECT_EQ(jitter_between(w, 0), w / 2);
    EXPECT_EQ(jitter_between(w, UINT64_MAX), w);
  }
}

// Both calls advance one shared state from seed 42. After 1000 draws each, every whole value in
// [w/2, w] has shown up: 0 and 1 for w of 1, and 2 through 5 for w of 5.
TEST(Jitter, ReachesEveryValueOfASmallRange) {
  uint64_t state = 42;
  std::set<uint64_t> seen1, seen5;
  for (int i = 0; i < 1000; ++i) {
    seen1.insert(jitter_between(1, wyrand_next(state)));
    seen5.insert(jitter_between(5, wyrand_next(state)));
  }
  EXPECT_EQ(seen1, (std::set<uint64_t>{0, 1}));
  EXPECT_EQ(seen5, (std::set<uint64_t>{2, 3, 4, 5}));
}

TEST(BackoffWait, FollowsTheScheduleAndHonoursRetryAfter) {
  RetryPolicy fixed;
  fixed.schedule = *trov_core_api::parse_schedule("fixed(200ms)");
  EXPECT_EQ(backoff_wait(fixed, 1, std::nullopt), 200u);
  EXPECT_EQ(backoff_wait(fixed, 1, 5000), 5000u);
  EXPECT_EQ(backoff_wait(fixed, 1, 10), 200u);  // a floor, not a replacement
  EXPECT_EQ(backoff_wait(fixed, 1, UINT64_MAX), UINT64_MAX);

  const RetryPolicy def = RetryPolicy::default_policy();  // exp(200ms, x2, max 30s, jitter)
  for (int i = 0; i < 200; ++i) {
    // Attempt 3 on the default schedule has bounds that fit a base of 800 ms (200 doubled twice)
    // jittered to between half and all of it.
    uint64_t w = backoff_wait(def, 3, std::nullopt);
    EXPECT_GE(w, 400u);
    EXPECT_LE(w, 800u);
    EXPECT_EQ(backoff_wait(def, 1, 5000), 5000u);  // jitter never shortens it
  }

  RetryPolicy zero;
  zero.schedule = *trov_core_api::parse_schedule("exp(0ms, x2, jitter)");
  // A zero base stays zero, whatever the multiplier or jitter.
  EXPECT_EQ(backoff_wait(zero, 4, std::nullopt), 0u);

  RetryPolicy huge;
  huge.schedule = *trov_core_api::parse_schedule("exp(1s, x1e308, jitter)");
  // A factor of 1e308 overflows any 64-bit wait, yet the result stays at least half of UINT64_MAX,
  // so it does not wrap round to a short wait.
  uint64_t w = backoff_wait(huge, 5, std::nullopt);
  EXPECT_GE(w, UINT64_MAX / 2);
}

}  // namespace
}  // namespace trovrun_core::engine

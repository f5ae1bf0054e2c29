#include "trovrun_core/engine/detail/throttle.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace trovrun_core::engine {
namespace {

TEST(TokenBucket, TenPerSecondSpacesTheEleventhAndTwelfthCall) {
  TokenBucket b;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.plan_admit(0, 10, 1000), 0u) << i;
  EXPECT_EQ(b.plan_admit(0, 10, 1000), 100u);
  EXPECT_EQ(b.plan_admit(0, 10, 1000), 200u);
  // 300 ms later: the two reserved slots and one more have refilled exactly.
  EXPECT_EQ(b.plan_admit(300, 10, 1000), 0u);
  EXPECT_EQ(b.plan_admit(300, 10, 1000), 100u);
}

TEST(TokenBucket, AGivenBackSlotIsFreeForTheNextCallAndLaterPlansKeepTheirPlaces) {
  TokenBucket b;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.plan_admit(0, 10, 1000), 0u) << i;
  EXPECT_EQ(b.plan_admit(0, 10, 1000), 100u);  // reserved, then abandoned
  EXPECT_EQ(b.plan_admit(0, 10, 1000), 200u);  // keeps its plan
  b.give_back(1000);
  EXPECT_EQ(b.plan_admit(0, 10, 1000), 200u);  // the abandoned slot, not a third one
}

TEST(TokenBucket, RefillIsCappedAtOneFullBucket) {
  TokenBucket b;
  EXPECT_EQ(b.plan_admit(5, 2, 1000), 0u);
  // An idle hour refills no more than two slots.
  EXPECT_EQ(b.plan_admit(3'600'005, 2, 1000), 0u);
  EXPECT_EQ(b.plan_admit(3'600'005, 2, 1000), 0u);
  EXPECT_EQ(b.plan_admit(3'600'005, 2, 1000), 500u);
}

TEST(TokenBucket, ClockGoingBackwardsRefillsNothing) {
  TokenBucket b;
  EXPECT_EQ(b.plan_admit(1000, 1, 1000), 0u);
  EXPECT_EQ(b.plan_admit(10, 1, 1000), 1000u);
  // `last` stayed at 1000, so 500 ms after it half a slot has come back.
  EXPECT_EQ(b.plan_admit(1500, 1, 1000), 1500u);
}

TEST(TokenBucket, WaitRoundsUp) {
  TokenBucket b;
  EXPECT_EQ(b.plan_admit(0, 3, 1000), 0u);
  EXPECT_EQ(b.plan_admit(0, 3, 1000), 0u);
  EXPECT_EQ(b.plan_admit(0, 3, 1000), 0u);
  EXPECT_EQ(b.plan_admit(0, 3, 1000), 334u);  // 1000 / 3 rounded up
}

TEST(TokenBucket, LoweredRateClampsAnOverfullBalance) {
  TokenBucket b;
  EXPECT_EQ(b.plan_admit(0, 100, 1000), 0u);  // 99 slots left
  // A new policy of 1/s: the balance is cut to one slot.
  EXPECT_EQ(b.plan_admit(0, 1, 1000), 0u);
  EXPECT_EQ(b.plan_admit(0, 1, 1000), 1000u);
}

TEST(TokenBucket, HugeValuesSaturateInsteadOfWrapping) {
  TokenBucket b;
  const uint64_t max = UINT64_MAX;
  EXPECT_EQ(b.plan_admit(0, max, 3'600'000), 0u);
  EXPECT_EQ(b.plan_admit(max, max, 3'600'000), 0u);  // count * elapsed near 2^128
  EXPECT_EQ(b.plan_admit(max, max, 3'600'000), 0u);

  // One slot per hour, asked for over and over at the same instant: the waits grow
  // by an hour each and never wrap.
  TokenBucket slow;
  uint64_t prev = 0;
  for (int i = 0; i < 1000; ++i) {
    uint64_t w = slow.plan_admit(max, 1, 3'600'000);
    EXPECT_GE(w, prev);
    prev = w;
  }
  EXPECT_EQ(prev, 999ull * 3'600'000);

  // A balance driven to the bottom of the 128-bit range reports the longest wait.
  TokenBucket bottom;
  bottom.initialised = true;
  bottom.tokens = -(static_cast<__int128>(1) << 126) * 2;  // -2^127
  EXPECT_EQ(bottom.plan_admit(0, 1, 3'600'000), UINT64_MAX);
}

}  // namespace
}  // namespace trovrun_core::engine

#include "trovrun_core/engine/virtual_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "trovrun_core/engine/clock.h"

namespace trovrun_core::engine {
namespace {

// Records the names of the timers that fired, in order.
struct Log {
  std::vector<std::string> fired;
  VirtualTimeline::Waker waker(std::string name) {
    return [this, name] { fired.push_back(name); };
  }
};

TEST(VirtualTimeline, AdvanceFiresWhatItPassesInInstantThenRegistrationOrder) {
  VirtualTimeline t;
  Log log;
  ASSERT_TRUE(t.add(300, 1, log.waker("c")));
  ASSERT_TRUE(t.add(100, 1, log.waker("a")));
  ASSERT_TRUE(t.add(300, 2, log.waker("d")));
  ASSERT_TRUE(t.add(200, 1, log.waker("b")));
  t.advance(99);
  EXPECT_TRUE(log.fired.empty());
  t.advance(1);  // exactly at the instant
  EXPECT_EQ(log.fired, std::vector<std::string>{"a"});
  t.advance(1000);
  EXPECT_EQ(log.fired, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(t.now(), 1100u);
  EXPECT_FALSE(t.earliest());
}

TEST(VirtualTimeline, AdvanceToEarliestStopsAtTheFirstInstant) {
  VirtualTimeline t;
  Log log;
  EXPECT_FALSE(t.advance_to_earliest());
  t.add(500, 1, log.waker("x"));
  t.add(500, 1, log.waker("y"));
  t.add(900, 1, log.waker("z"));
  EXPECT_TRUE(t.advance_to_earliest());
  EXPECT_EQ(t.now(), 500u);
  EXPECT_EQ(log.fired, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(t.earliest(), 900u);
  // Another move already passed the earliest timer: the clock does not go back.
  t.advance(1000);
  EXPECT_FALSE(t.advance_to_earliest());
  EXPECT_EQ(t.now(), 1500u);
}

TEST(VirtualTimeline, ATimerAtOrBeforeNowIsDueAtOnceAndNeverRegistered) {
  VirtualTimeline t;
  Log log;
  t.advance(10);
  EXPECT_FALSE(t.add(10, 1, log.waker("now")));
  EXPECT_FALSE(t.add(3, 1, log.waker("past")));
  EXPECT_FALSE(t.has_pending(1));
  t.advance(UINT64_MAX);
  EXPECT_EQ(t.now(), UINT64_MAX);  // saturates
  EXPECT_FALSE(t.add(saturating_add(t.now(), 5), 1, log.waker("end of time")));
  EXPECT_TRUE(log.fired.empty());
}

TEST(VirtualTimeline, CancelledTimersNeverFireAndLeaveTheirGroup) {
  VirtualTimeline t;
  Log log;
  auto a = t.add(100, 7, log.waker("a"));
  auto b = t.add(100, 8, log.waker("b"));
  EXPECT_TRUE(t.has_pending(7) && t.has_pending(8));
  EXPECT_TRUE(t.cancel(*a));
  EXPECT_FALSE(t.cancel(*a));
  EXPECT_FALSE(t.has_pending(7));
  t.advance(100);
  EXPECT_EQ(log.fired, std::vector<std::string>{"b"});
  EXPECT_FALSE(t.cancel(*b));  // fired already
  EXPECT_FALSE(t.has_pending(8));
  EXPECT_EQ(t.changes(), 4u);  // two added, one cancelled, one fired
}

TEST(VirtualTimeline, AWakerMayRegisterOrCancelTimersWhileFiring) {
  VirtualTimeline t;
  Log log;
  std::optional<VirtualTimeline::TimerId> later;
  t.add(100, 1, [&] {
    log.fired.push_back("first");
    t.add(150, 1, log.waker("added while firing"));
    t.cancel(*later);
  });
  later = t.add(100, 1, log.waker("cancelled while firing"));
  t.advance(100);
  EXPECT_EQ(log.fired, std::vector<std::string>{"first"});
  t.advance(50);
  EXPECT_EQ(log.fired, (std::vector<std::string>{"first", "added while firing"}));
}

TEST(VirtualTimeline, ThreadsAddingAndAdvancingFireEveryTimerOnce) {
  VirtualTimeline t;
  std::atomic<int> fired{0};
  constexpr int kThreads = 4, kTimers = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kTimers; ++k) {
        if (!t.add(t.now() + 1 + k % 5, i, [&] { fired.fetch_add(1); })) fired.fetch_add(1);
        if (k % 3 == 0) t.advance(1);
        if (k % 7 == 0) t.advance_to_earliest();
      }
    });
  }
  for (auto& th : threads) th.join();
  t.advance(10);
  EXPECT_EQ(fired.load(), kThreads * kTimers);
  for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(t.has_pending(i));
}

TEST(EngineClock, APausedClockMovesItsTimelineARealOneHasNone) {
  EngineClock paused(true), real(false);
  ASSERT_NE(paused.timeline(), nullptr);
  EXPECT_EQ(real.timeline(), nullptr);
  bool fired = false;
  paused.timeline()->add(40, 0, [&] { fired = true; });
  paused.advance(40);
  EXPECT_TRUE(fired);
  EXPECT_EQ(paused.now_ms(), 40u);
}

}  // namespace
}  // namespace trovrun_core::engine

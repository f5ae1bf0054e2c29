#include "trovrun_core/flow/fifo_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace trovrun_core::flow {
namespace {

using namespace std::chrono_literals;

// Waits until `n` waiters are queued behind the holder (observed through the
// order in which a later unlock grants them).
void settle() { std::this_thread::sleep_for(20ms); }

TEST(FifoLockTest, ThreadsAndCoroutinesAreGrantedInArrivalOrder) {
  FifoLock lock;
  ASSERT_TRUE(lock.lock());
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string who) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(std::move(who));
  };

  std::thread t1([&] {
    ASSERT_TRUE(lock.lock());
    record("thread-1");
    lock.unlock();
  });
  settle();
  auto async_waiter = std::make_shared<FifoLock::AsyncWaiter>();
  async_waiter->wake = [&] {
    record("coroutine");
    lock.unlock();
  };
  EXPECT_FALSE(lock.lock_or_enqueue(async_waiter));
  std::thread t2([&] {
    ASSERT_TRUE(lock.lock());
    record("thread-2");
    lock.unlock();
  });
  settle();
  record("holder");
  lock.unlock();
  t1.join();
  t2.join();
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "thread-1", "coroutine", "thread-2"}));
  // Free again: an asynchronous caller gets it at once.
  auto later = std::make_shared<FifoLock::AsyncWaiter>();
  later->wake = [] { FAIL() << "must not be woken"; };
  EXPECT_TRUE(lock.lock_or_enqueue(later));
  lock.unlock();
}

TEST(FifoLockTest, WithdrawnWaitersAreSkipped) {
  FifoLock lock;
  ASSERT_TRUE(lock.lock());
  auto gone = std::make_shared<FifoLock::AsyncWaiter>();
  gone->wake = [] { FAIL() << "a withdrawn waiter must not be woken"; };
  auto next = std::make_shared<FifoLock::AsyncWaiter>();
  std::atomic<bool> woken{false};
  next->wake = [&] { woken = true; };
  EXPECT_FALSE(lock.lock_or_enqueue(gone));
  EXPECT_FALSE(lock.lock_or_enqueue(next));
  EXPECT_TRUE(lock.cancel(gone));
  lock.unlock();
  EXPECT_TRUE(woken);
  // `next` owns the lock now; cancelling it is too late.
  EXPECT_FALSE(lock.cancel(next));
  lock.unlock();

  // A blocked thread that gives up leaves the queue and does not get the lock.
  ASSERT_TRUE(lock.lock());
  std::atomic<int> asks{0};
  bool got = true;
  std::thread quitter([&] { got = lock.lock([&] { return ++asks < 3; }, 5ms); });
  quitter.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(asks, 3);
  lock.unlock();
  EXPECT_TRUE(lock.lock_or_enqueue(next));
  lock.unlock();
}

TEST(FifoLockTest, FlowOpenFlag) {
  FifoLock lock;
  EXPECT_FALSE(lock.flow_open());
  lock.set_flow_open(true);
  EXPECT_TRUE(lock.flow_open());
}

}  // namespace
}  // namespace trovrun_core::flow

// The active-flow slot and the calls that admit themselves to it, with waiters of
// both kinds: blocked threads (the scripted driver's blocking mode) and suspended
// chains stepped by the test's loop (its suspending mode).
#include "trovrun_core/flow/flow_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "scripted_driver.h"
#include "trovrun_core/engine/engine.h"
#include "trov_journal/sqlite_journal.h"
#include "trovrun_core/flow/call.h"
#include "trovrun_core/flow/flow.h"

// Counts the allocations the current thread makes while `t_counting` is on. These
// replace the global operators for the whole test program; they allocate exactly
// as the defaults do. (GCC cannot tell that `new` here is malloc, and would warn at
// every inlined delete.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(n != 0 ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace trovrun_core::flow {
namespace {

using namespace std::chrono_literals;
using namespace trov_core_api;
using engine::Engine;
using engine::EngineClock;
using engine::Interrupted;
using engine::ScriptedDriver;
using engine::RootTask;
using engine::Task;

Request request() {
  Request r;
  r.target = "svc";
  r.op = "GET /x";
  return r;
}

std::vector<AttemptResult> ok() { return {AttemptOk{Json(1)}}; }

// Polls `done` until it holds; fails the test after a generous while (a hang).
void wait_until(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "timed out";
    std::this_thread::sleep_for(1ms);
  }
}

// Takes the slot on this thread through a blocking driver, as a synchronous call
// would: the admission's await_ready waits.
FlowSlot::Guard acquire_blocking(FlowSlot& slot, ScriptedDriver& driver) {
  FlowSlot::Admission admission = admit(slot, driver);
  EXPECT_TRUE(admission.await_ready());
  auto held = admission.await_resume();
  EXPECT_TRUE(held);
  return std::move(held).value();
}

struct FlowSlotTest : ::testing::Test {
  std::shared_ptr<EngineClock> clock = std::make_shared<EngineClock>(true);
  std::shared_ptr<Engine> shared_engine = std::make_shared<Engine>(clock);
  Engine& engine = *shared_engine;
  FlowSlot slot;

  // The slot held by the test, with a flow open (on a journal in memory).
  FlowSlot::Guard open_flow() {
    std::optional<FlowSlot::Guard> held = slot.try_acquire();
    EXPECT_TRUE(held.has_value());
    trovrun_core::flow::FlowManager manager{"pid-test", trov_journal::TtlMs(30000), 3, shared_engine,
                                            std::move(trov_journal::SqliteJournal::open(":memory:")).value(),
                                            std::make_shared<trov_journal::SystemClock>()};
    auto flow = manager.enter_flow({"slot-test", "h", std::nullopt, std::nullopt});
    EXPECT_TRUE(flow.ok());
    slot.put(*held, std::move(flow).value());
    return std::move(*held);
  }

  // A call driven by the test's loop (as on an event loop).
  struct LoopCall {
    explicit LoopCall(FlowSlotTest& t) : driver(*t.clock, ok(), true) {
      task = RootTask<Outcome>(run_call(t.slot, t.engine, request(), driver, std::nullopt, replayed),
                               [](void* f) { *static_cast<bool*>(f) = true; }, &finished);
      task.start();
    }
    trovrun_core::flow::CallReport replayed;
    ScriptedDriver driver;
    RootTask<Outcome> task;
    bool finished = false;
  };

  // A synchronous call on a thread of its own.
  struct ThreadCall {
    trovrun_core::flow::CallReport replayed;
    explicit ThreadCall(FlowSlotTest& t) : driver(*t.clock, ok(), false) {
      thread = std::thread([this, &t] {
        try {
          RootTask<Outcome> task(run_call(t.slot, t.engine, request(), driver, std::nullopt, replayed));
          task.start();
          outcome = task.take();
        } catch (const Interrupted&) {
          interrupted = true;
        }
      });
    }
    ~ThreadCall() {
      if (thread.joinable()) thread.join();
    }
    ScriptedDriver driver;
    std::optional<Outcome> outcome;
    bool interrupted = false;
    std::thread thread;
  };

  void queued(std::size_t n) {
    wait_until([&] { return slot.testing_waiters() == n; });
  }
};

TEST_F(FlowSlotTest, StepsAreAdmittedInArrivalOrderWhateverWaitsForThem) {
  FlowSlot::Guard held = open_flow();
  LoopCall a(*this);
  queued(1);
  ThreadCall t1(*this);
  queued(2);
  LoopCall b(*this);
  queued(3);
  ThreadCall t2(*this);
  queued(4);
  EXPECT_TRUE(a.driver.attempts.empty());

  held.reset();
  // Each admitted call holds the slot through its attempt, so the trace ids (given
  // as the engine begins a call) follow the admission order.
  wait_until([&] {
    a.driver.step();
    b.driver.step();
    return a.finished && b.finished;
  });
  t1.thread.join();
  t2.thread.join();
  EXPECT_EQ(a.task.take().trace_id, "t-000001");
  EXPECT_EQ(t1.outcome->trace_id, "t-000002");
  EXPECT_EQ(b.task.take().trace_id, "t-000003");
  EXPECT_EQ(t2.outcome->trace_id, "t-000004");
  EXPECT_TRUE(slot.try_acquire().has_value());
}

// A synchronous call on the thread that holds the slot would wait for itself: it
// is refused at once, without queueing, and the slot stays with its holder.
TEST_F(FlowSlotTest, ABlockingWaitOnlyItsOwnThreadCouldEndIsRefusedAtOnce) {
  FlowSlot::Guard held = open_flow();
  ScriptedDriver driver(*clock, ok(), false);
  trovrun_core::flow::CallReport report;
  RootTask<Outcome> task(run_call(slot, engine, request(), driver, std::nullopt, report));
  task.start();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(report.error, slot_wait_refused());
  EXPECT_EQ(report.error->code, trov_core_api::ErrorCode::E040);
  EXPECT_TRUE(driver.attempts.empty());
  EXPECT_EQ(slot.testing_waiters(), 0u);
  EXPECT_FALSE(slot.try_acquire().has_value());
  held.reset();
  EXPECT_TRUE(slot.try_acquire().has_value());
}

TEST_F(FlowSlotTest, EachHandOverWakesTheNextWaiterAlone) {
  FlowSlot::Guard held = open_flow();
  constexpr int kWaiters = 3;
  std::vector<std::unique_ptr<ScriptedDriver>> drivers;
  std::atomic<int> admitted{-1};
  std::atomic<int> let_go{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) drivers.push_back(std::make_unique<ScriptedDriver>(*clock, ok(), false));
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      FlowSlot::Guard mine = acquire_blocking(slot, *drivers[i]);
      admitted = i;
      while (let_go < i) std::this_thread::yield();
    });
    queued(i + 1);
  }
  held.reset();
  for (int i = 0; i < kWaiters; ++i) {
    wait_until([&] { return admitted == i; });
    for (int j = 0; j < kWaiters; ++j) EXPECT_EQ(drivers[j]->wakes(), j <= i ? 1 : 0) << i << " " << j;
    let_go = i;
  }
  for (auto& t : threads) t.join();
}

TEST_F(FlowSlotTest, WaitersThatGiveUpWhileQueuedLeaveTheQueue) {
  FlowSlot::Guard held = open_flow();
  auto dropped = std::make_unique<LoopCall>(*this);
  queued(1);
  ThreadCall interrupted(*this);
  queued(2);
  LoopCall next(*this);
  queued(3);

  dropped.reset();  // its frame destroyed mid-wait
  EXPECT_EQ(slot.testing_waiters(), 2u);
  interrupted.driver.interrupt();
  interrupted.thread.join();
  EXPECT_TRUE(interrupted.interrupted);
  EXPECT_EQ(slot.testing_waiters(), 1u);
  EXPECT_EQ(interrupted.driver.wakes(), 0);

  held.reset();
  EXPECT_EQ(next.driver.wakes(), 1);
  wait_until([&] {
    next.driver.step();
    return next.finished;
  });
  EXPECT_EQ(next.task.take().trace_id, "t-000001");
  EXPECT_TRUE(slot.try_acquire().has_value());
}

// A waiter handed the slot after it gave up, or that can no longer be resumed,
// never keeps it: the slot goes on to the next waiter.
TEST_F(FlowSlotTest, AHandOverToAWaiterThatIsGoneGoesOnToTheNext) {
  enum class Gone { InterruptedThread, DroppedFrame, ClosedLoop };
  for (Gone gone : {Gone::InterruptedThread, Gone::DroppedFrame, Gone::ClosedLoop}) {
    SCOPED_TRACE(static_cast<int>(gone));
    FlowSlot::Guard held = open_flow();
    std::unique_ptr<ThreadCall> thread;
    std::unique_ptr<LoopCall> loop;
    if (gone == Gone::InterruptedThread) {
      thread = std::make_unique<ThreadCall>(*this);
    } else {
      loop = std::make_unique<LoopCall>(*this);
    }
    queued(1);
    LoopCall next(*this);
    queued(2);

    ScriptedDriver& first = thread ? thread->driver : loop->driver;
    if (gone == Gone::InterruptedThread) first.interrupt_when_woken();
    if (gone == Gone::ClosedLoop) first.close_loop();
    held.reset();
    EXPECT_EQ(first.wakes(), 1);
    if (gone == Gone::InterruptedThread) {
      thread->thread.join();
      EXPECT_TRUE(thread->interrupted);
    }
    if (gone == Gone::DroppedFrame) {
      EXPECT_EQ(next.driver.wakes(), 0);  // granted but not resumed yet: still the first's
      loop.reset();
    }
    if (gone == Gone::ClosedLoop) {
      EXPECT_FALSE(loop->driver.step());  // never resumed
      EXPECT_TRUE(loop->driver.waiting_to_be_woken());
    }
    EXPECT_EQ(next.driver.wakes(), 1);
    ASSERT_TRUE(next.driver.step());  // admitted; now in its attempt, holding the slot
    loop.reset();                     // a frame whose hand-over was taken back gives nothing back
    EXPECT_FALSE(slot.try_acquire().has_value());
    wait_until([&] {
      next.driver.step();
      return next.finished;
    });
    std::optional<FlowSlot::Guard> free_again = slot.try_acquire();
    ASSERT_TRUE(free_again.has_value());
    slot.take(*free_again);
  }
}

TEST_F(FlowSlotTest, ACallAdmitsItselfOnlyWhileAFlowIsOpenAndHoldsTheSlotUntilItsFrameEnds) {
  // No flow: a call runs at once even while someone holds the slot.
  {
    std::optional<FlowSlot::Guard> held = slot.try_acquire();
    LoopCall call(*this);
    EXPECT_EQ(slot.testing_waiters(), 0u);
    EXPECT_EQ(call.driver.attempts, (std::vector<uint32_t>{1}));
  }
  // In a flow: admitted at once when free, and holding the slot while suspended
  // in its attempt, until its frame is destroyed.
  {
    {
      FlowSlot::Guard opener = open_flow();
    }
    auto call = std::make_unique<LoopCall>(*this);
    EXPECT_EQ(call->driver.attempts, (std::vector<uint32_t>{1}));
    EXPECT_FALSE(slot.try_acquire().has_value());
    call.reset();
    EXPECT_TRUE(slot.try_acquire().has_value());
  }
  // A call still queued when the flow closes runs outside it: it lets the slot go
  // as soon as it is admitted.
  {
    FlowSlot::Guard held = *slot.try_acquire();
    LoopCall call(*this);
    queued(1);
    slot.take(held);
    held.reset();
    ASSERT_TRUE(call.driver.step());
    EXPECT_EQ(call.driver.attempts.size(), 1u);
    EXPECT_TRUE(slot.try_acquire().has_value());
  }
}

TEST_F(FlowSlotTest, WaitingAndHandingOverAllocateNothing) {
  std::vector<std::unique_ptr<ScriptedDriver>> drivers;
  for (int i = 0; i < 3; ++i) drivers.push_back(std::make_unique<ScriptedDriver>(*clock, ok(), true));
  std::optional<FlowSlot::Guard> held = slot.try_acquire();
  ASSERT_TRUE(held);

  t_allocations = 0;
  t_counting = true;
  {
    FlowSlot::Admission first = admit(slot, *drivers[0]);
    FlowSlot::Admission withdrawn = admit(slot, *drivers[1]);
    FlowSlot::Admission last = admit(slot, *drivers[2]);
    EXPECT_FALSE(first.await_ready());
    EXPECT_FALSE(withdrawn.await_ready());
    EXPECT_FALSE(last.await_ready());
    EXPECT_TRUE(first.await_suspend(std::noop_coroutine()));
    EXPECT_TRUE(withdrawn.await_suspend(std::noop_coroutine()));
    EXPECT_TRUE(last.await_suspend(std::noop_coroutine()));
    withdrawn.abandon();
    held.reset();
    ASSERT_TRUE(first.ready());
    FlowSlot::Guard g = std::move(first.await_resume()).value();
    g.reset();
    ASSERT_TRUE(last.ready());
    last.await_resume()->reset();
  }
  t_counting = false;
  EXPECT_EQ(t_allocations, 0);
  EXPECT_EQ(drivers[1]->wakes(), 0);
  EXPECT_TRUE(slot.try_acquire().has_value());
}

}  // namespace
}  // namespace trovrun_core::flow

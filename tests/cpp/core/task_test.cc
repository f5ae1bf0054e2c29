#include "trovrun_core/engine/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>

namespace trovrun_core::engine {
namespace {

// Suspends its awaiter until the test resumes it.
struct Gate {
  std::coroutine_handle<> waiting;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiting = h; }
  void await_resume() const noexcept {}
};

Task<int> child(Gate& gate) {
  co_await gate;
  co_return 7;
}

Task<int> root(Gate& gate) { co_return co_await child(gate) + 1; }

TEST(RootTask, StartsOnceReportsDoneAndGivesItsResultOnlyThen) {
  Gate gate;
  bool finished = false;
  RootTask<int> task(root(gate), [](void* f) { *static_cast<bool*>(f) = true; }, &finished);
  EXPECT_THROW(task.take(), trov_core_api::Misuse);  // not started
  task.start();
  EXPECT_FALSE(task.done());
  EXPECT_THROW(task.take(), trov_core_api::Misuse);  // suspended in the child
  EXPECT_THROW(task.start(), trov_core_api::Misuse);
  gate.waiting.resume();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(task.done());
  EXPECT_EQ(task.take(), 8);
}

TEST(RootTask, DroppingASuspendedChainDestroysEveryFrame) {
  Gate gate;
  RootTask<int> task(root(gate));
  task.start();
  task.reset();  // both frames go; ASan reports a leak or a double free otherwise
  EXPECT_FALSE(task);
}

}  // namespace
}  // namespace trovrun_core::engine

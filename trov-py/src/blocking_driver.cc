#include "blocking_driver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "effect.h"
#include "trov_core_api/mutex.h"
#include "gil.h"

namespace trov_py {

namespace {
constexpr uint64_t kSliceMs = 50;
// About a century: longer waits are clamped so that the deadline arithmetic on the
// nanosecond steady clock cannot overflow.
constexpr uint64_t kLongestSleepMs = 3'000'000'000'000ULL;
}

void check_signals() {
  GilAcquire gil;
  // Signal handlers are Python code and may give the GIL up and ask for it again.
  if (exit_safe([] { return PyErr_CheckSignals(); }) != 0) throw nb::python_error();
}

void interruptible_sleep(trovrun_core::engine::EngineClock& clock, uint64_t ms) {
  if (clock.is_paused()) {
    clock.advance(ms);
    return;
  }
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(std::min<uint64_t>(ms, kLongestSleepMs));
  while (true) {
    auto now = steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(kSliceMs)));
    check_signals();
  }
}

bool BlockingDriver::sleep_ready(uint64_t ms) {
  if (ms > 0) interruptible_sleep(clock_, ms);
  return true;
}

// One thread's wake-up: a flag and a condition variable nobody else waits on, so
// waking one blocked call wakes that thread only. Shared with the waking side,
// which may still hold it (and call it late) after the wait it was for has ended:
// a late wake-up merely ends the thread's next slice of waiting early.
class BlockingDriver::ThreadWaker final : public trovrun_core::engine::Waker {
 public:
  bool wake() noexcept override {
    {
      trov_core_api::MutexLock lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
    return true;
  }

  // Waits for a wake-up for at most `slice`, and consumes it.
  void wait_for(std::chrono::milliseconds slice) {
    trov_core_api::MutexLock lock(mu_);
    cv_.wait_for(lock.native(), slice, [this]() TROV_REQUIRES(mu_) { return woken_; });
    woken_ = false;
  }

 private:
  trov_core_api::Mutex mu_;
  std::condition_variable cv_;
  bool woken_ TROV_GUARDED_BY(mu_) = false;
};

std::shared_ptr<trovrun_core::engine::Waker> BlockingDriver::waker() {
  // Made once per thread: a synchronous call that waits allocates nothing.
  thread_local std::shared_ptr<ThreadWaker> mine = std::make_shared<ThreadWaker>();
  waker_ = mine;
  return waker_;
}

bool BlockingDriver::wait_ready(trovrun_core::engine::WakeWait& w) {
  while (!w.ready()) {
    waker_->wait_for(std::chrono::milliseconds(kSliceMs));
    if (w.ready()) break;
    try {
      check_signals();
    } catch (...) {
      // Interrupted. Giving the wait up settles a hand-over racing with it: the
      // slot is then either left untouched or given back, never kept.
      w.abandon();
      throw;
    }
  }
  return true;
}

bool BlockingDriver::attempt_ready(uint32_t n, std::optional<uint64_t>,
                                   trovrun_core::engine::AttemptOutput& out) {
  // A synchronous effect cannot be abandoned: it runs to completion and its result
  // counts even when it arrives after a deadline.
  auto run = [&] {
    out.result = call_sync_effect(effect_, n, out.want_json);
    out.timed_out = false;
  };
  if (released_ != nullptr) {
    GilTakeBack gil(released_);
    run();
  } else {
    GilAcquire gil;
    run();
  }
  return true;
}

}  // namespace trov_py

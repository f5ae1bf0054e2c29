// A driver for tests of the layer chain and the flow slot, in two modes: one that
// completes every wait at once on its own thread (as synchronous calls do: a wait
// until woken blocks the thread), and one that suspends the chain at every wait and
// resumes it from the test's loop (as the asyncio driver does).
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov_core_api/records.h"
#include "trovrun_core/engine/clock.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/engine/task.h"

namespace trovrun_core::engine {

// What a blocking wait throws when the test interrupts it.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Answers attempts from a script (the last entry repeats) and records every wait.
class ScriptedDriver : public Driver {
 public:
  ScriptedDriver(EngineClock& clock, std::vector<trov_core_api::AttemptResult> script, bool suspend)
      : clock_(clock), script_(script.begin(), script.end()), suspend_(suspend) {}

  bool sleep_ready(uint64_t ms) override {
    sleeps.push_back(ms);
    if (suspend_) return false;
    clock_.advance(ms);
    return true;
  }
  bool sleep_suspend(uint64_t ms, std::coroutine_handle<> h) override {
    pending_ = h;
    pending_sleep_ = ms;
    return true;
  }
  bool attempt_ready(uint32_t n, std::optional<uint64_t>, AttemptOutput& out) override {
    attempts.push_back(n);
    if (suspend_) return false;
    out.result = next();
    return true;
  }
  bool attempt_suspend(uint32_t, std::optional<uint64_t>, AttemptOutput& out,
                       std::coroutine_handle<> h) override {
    pending_ = h;
    pending_out_ = &out;
    return true;
  }

  // One waker per driver, made with it: waiting allocates nothing here.
  std::shared_ptr<Waker> waker() override { return waker_; }
  bool wait_ready(WakeWait& w) override {
    if (suspend_) return w.ready();
    std::unique_lock<std::mutex> lock(waker_->mu);
    // The wait's own answer is the truth; the wake-up only says "look again".
    waker_->cv.wait(lock, [&] { return w.ready() || waker_->interrupt_now; });
    if (waker_->interrupt_now || waker_->interrupt_when_woken) {
      lock.unlock();
      w.abandon();
      throw Interrupted();
    }
    return true;
  }
  bool waits_block_thread() const override { return !suspend_; }
  bool wait_suspend(WakeWait& w, std::coroutine_handle<> h) override {
    if (w.ready()) return false;
    pending_ = h;
    pending_wait_ = &w;
    return true;
  }

  // Suspending mode: completes what the chain waits for and resumes it. False
  // when nothing is pending, or the chain waits to be woken and is not ready yet.
  bool step() {
    if (!pending_) return false;
    if (pending_wait_ != nullptr) {
      if (!pending_wait_->ready()) return false;
      pending_wait_ = nullptr;
    } else if (pending_out_ != nullptr) {
      pending_out_->result = next();
      pending_out_ = nullptr;
    } else {
      clock_.advance(pending_sleep_);
    }
    std::exchange(pending_, {}).resume();
    return true;
  }
  bool waiting_to_be_woken() const { return pending_wait_ != nullptr; }

  // Blocking mode: the thread's wait gives up (abandons the wait and throws
  // Interrupted) now, or only once woken, when the go-ahead has come meanwhile
  // (as a Ctrl-C seen just after the hand-over).
  void interrupt() {
    {
      std::lock_guard<std::mutex> lock(waker_->mu);
      waker_->interrupt_now = true;
    }
    waker_->cv.notify_one();
  }
  void interrupt_when_woken() {
    std::lock_guard<std::mutex> lock(waker_->mu);
    waker_->interrupt_when_woken = true;
  }
  // Suspending mode: the loop is gone; wake-ups can no longer be delivered.
  void close_loop() { waker_->closed = true; }
  // How many times this driver's waker was called.
  int wakes() const { return waker_->calls.load(); }

  std::vector<uint32_t> attempts;
  std::vector<uint64_t> sleeps;

 private:
  struct TestWaker : Waker {
    bool wake() noexcept override {
      calls.fetch_add(1);
      if (closed.load()) return false;
      { std::lock_guard<std::mutex> lock(mu); }
      cv.notify_one();
      return true;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::condition_variable cv;
    bool interrupt_now = false;  // guarded by mu
    bool interrupt_when_woken = false;  // guarded by mu
  };

  trov_core_api::AttemptResult next() {
    trov_core_api::AttemptResult r = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return r;
  }

  EngineClock& clock_;
  std::deque<trov_core_api::AttemptResult> script_;
  bool suspend_;
  std::shared_ptr<TestWaker> waker_ = std::make_shared<TestWaker>();
  std::coroutine_handle<> pending_;
  uint64_t pending_sleep_ = 0;
  AttemptOutput* pending_out_ = nullptr;
  WakeWait* pending_wait_ = nullptr;
};

// Keeps each event as the line the feed would write, without its braces and its
// "v" and "seq" keys (the index in the vector is the sequence number).
class RecordingHook : public EventHook {
 public:
  explicit RecordingHook(std::vector<std::string>& lines) : lines_(lines) {}
  uint64_t emit(uint64_t ms, events::Event event) override {
    std::string line;
    events::write_line(line, 0, ms, event);
    const size_t head = std::string_view(R"({"v":1,"seq":0,)").size();
    lines_.push_back(line.substr(head, line.size() - head - 2));  // without "}\n"
    return lines_.size() - 1;
  }
  const std::string& run_id() const override { return run_; }
  void flush() override {}

 private:
  std::vector<std::string>& lines_;
  std::string run_ = "0190aabbccd-1234";
};

// Runs one call through `engine` to its end, stepping `driver` through every wait
// the chain suspends on (a blocking driver completes them at once).
inline trov_core_api::Outcome run_to_end(Engine& engine, trov_core_api::Request request,
                                         ScriptedDriver& driver) {
  bool finished = false;
  RootTask<trov_core_api::Outcome> task(engine.execute(std::move(request), driver),
                                        [](void* f) { *static_cast<bool*>(f) = true; }, &finished);
  task.start();
  while (!finished) {
    if (!driver.step()) throw std::logic_error("the call waits for nothing the driver can give");
  }
  return task.take();
}

}  // namespace trovrun_core::engine

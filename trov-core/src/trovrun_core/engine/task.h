// Task<T>: the one coroutine type the engine's layer chain is written in.
//
// A Task is lazy (it starts when awaited or started) and owns its frame: destroying
// a Task destroys the frame and, through the locals of that frame, every Task it is
// awaiting. That is what makes abandoning a call safe — the asynchronous driver drops
// the root Task and RAII gives back whatever the chain held.
//
// Completion uses symmetric transfer to the awaiting coroutine, so a chain whose
// leaves all complete synchronously (the blocking driver) runs to the end inside a
// single `start()` without growing the stack per layer.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "trov_core_api/misuse.h"

namespace trovrun_core::engine {

namespace frame_pool {
// Coroutine frames are allocated and freed several times per call; a small
// per-thread cache of recently freed frames, by size class, keeps that off the
// general allocator. A frame may be freed on another thread than the one that
// allocated it: it then simply joins that thread's cache.
void* allocate(std::size_t size);
void deallocate(void* frame, std::size_t size) noexcept;
}  // namespace frame_pool

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;
    // Called when a root task (one nobody awaits) finishes; see RootTask.
    void (*on_done)(void*) = nullptr;
    void* on_done_arg = nullptr;

    static void* operator new(std::size_t size) { return frame_pool::allocate(size); }
    static void operator delete(void* frame, std::size_t size) noexcept {
      frame_pool::deallocate(frame, size);
    }

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        promise_type& p = h.promise();
        if (p.continuation) return p.continuation;
        // The frame is suspended here, so the callback may destroy it.
        if (p.on_done != nullptr) p.on_done(p.on_done_arg);
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { error = std::current_exception(); }
  };

  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // Awaiting a task starts it and resumes the awaiter when it finishes.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    return h_;
  }
  T await_resume() { return take(); }

  void reset() {
    if (h_) {
      h_.destroy();
      h_ = {};
    }
  }

 private:
  template <class>
  friend class RootTask;

  // The result of a finished task; rethrows what the chain threw.
  T take() {
    promise_type& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

  Handle h_;
};

// The root of a chain: the one task nobody awaits, driven from outside. It is
// started exactly once, tells its owner when it finished, and its result can be
// read only then; a child Task offers none of that (it runs when awaited).
template <class T>
class [[nodiscard]] RootTask {
 public:
  RootTask() = default;
  // `on_done(arg)`, when given, is called as the chain finishes, with the frame
  // suspended at its end (the callback may drop the task).
  explicit RootTask(Task<T> task, void (*on_done)(void*) = nullptr, void* arg = nullptr)
      : task_(std::move(task)) {
    task_.h_.promise().on_done = on_done;
    task_.h_.promise().on_done_arg = arg;
  }

  // Runs the chain until it finishes or first suspends.
  void start() {
    if (started_) throw trov_core_api::Misuse("trov_core: a call's chain started twice");
    started_ = true;
    task_.h_.resume();
  }
  bool done() const { return task_.h_ && task_.h_.done(); }

  // The result; rethrows what the chain threw.
  T take() {
    if (!done()) throw trov_core_api::Misuse("trov_core: a call's outcome read before the call finished");
    return task_.take();
  }

  // Destroys the frame, finished or not (RAII gives back what the chain held).
  void reset() { task_.reset(); }
  explicit operator bool() const { return static_cast<bool>(task_.h_); }

 private:
  Task<T> task_;
  bool started_ = false;
};

}  // namespace trovrun_core::engine

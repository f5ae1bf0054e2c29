// Taking the GIL back from C++ frames, safely at interpreter exit.
//
// When the interpreter finalizes, CPython ends every other thread that then asks
// for the GIL by unwinding its stack (a forced unwind, as pthread_exit does). That
// unwind must never cross a C++ frame that cannot be unwound: a destructor (the
// re-acquire at the end of a GIL release is one, and destructors are noexcept), a
// coroutine frame (whose handler swallows it, which aborts the process), or a frame
// whose cleanup would touch Python objects without the GIL. A daemon thread inside
// a call when the main thread returns is exactly such a thread.
//
// So every place where trov-py takes the GIL back, or runs Python code that may
// release and take it back (an effect, a log handler, a signal handler, a loop's
// wake-up), goes through `exit_safe`, directly or through the two scopes below. An
// acquisition ended by the exit does not unwind past that point: the thread waits
// there for the process to end. It holds no lock the exit needs (the GIL it asked
// for was never granted) and nothing it owns is freed. A thread that sees the exit
// under way before it asks waits the same way without asking.
#pragma once

#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace trov_py {

// Set by the atexit hook, on the thread that closes the interpreter.
void mark_interpreter_closing();
bool interpreter_closing();

// Waits until the process ends. Never returns.
[[noreturn]] void park_until_exit();

// Called without the GIL by a thread about to take it back: once the interpreter
// is closing, any thread but the closing one waits here for the process to end.
void park_if_interpreter_closing();

namespace detail {
// True while this thread runs C++ code inside a GilRelease (and not inside a
// GilAcquire nested in it): code that must drop a Python reference asks this to
// know whether to take the GIL first.
inline thread_local bool t_released = false;
}  // namespace detail

// Whether this thread gave the GIL up through GilRelease and has not taken it back.
inline bool gil_released_here() { return detail::t_released; }

// Runs `fn` (an acquisition of the GIL, or Python code that may release and take
// it back) so that a forced unwind out of it stops here and parks the thread.
// Only the frames inside `fn` are unwound, so `fn` should own no Python reference
// of its own: keep owned objects in the caller, outside this call.
template <class F>
decltype(auto) exit_safe(F&& fn) {
#if defined(__GLIBCXX__)
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    // Leaving this handler would either unwind frames that cannot be unwound or
    // (by not rethrowing) abort; waiting here for the process to end does neither.
    park_until_exit();
  }
#else
  return fn();
#endif
}

// Takes the GIL for a scope, from a thread that does not hold it.
class GilAcquire {
 public:
  GilAcquire() {
    park_if_interpreter_closing();
    state_ = exit_safe([] { return PyGILState_Ensure(); });
    detail::t_released = false;
  }
  ~GilAcquire() {
    detail::t_released = was_released_;
    PyGILState_Release(state_);
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
  bool was_released_ = detail::t_released;
};

// Releases the GIL for a scope and takes it back at its end through the exit-safe
// path. Created with the GIL held.
class GilRelease {
 public:
  GilRelease() : tstate_(PyEval_SaveThread()) { detail::t_released = true; }
  ~GilRelease() {
    park_if_interpreter_closing();
    exit_safe([this] { PyEval_RestoreThread(tstate_); });
    detail::t_released = was_released_;
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // This thread's state, saved as the GIL was released.
  PyThreadState* thread_state() const { return tstate_; }

 private:
  PyThreadState* tstate_;
  bool was_released_ = detail::t_released;
};

// Takes back for a scope the GIL that this thread gave up in a GilRelease still
// open further up its stack, given the thread state that release saved: what
// GilAcquire does there, without looking the thread's state up.
class GilTakeBack {
 public:
  explicit GilTakeBack(PyThreadState* released) {
    park_if_interpreter_closing();
    exit_safe([released] { PyEval_RestoreThread(released); });
    detail::t_released = false;
  }
  ~GilTakeBack() {
    detail::t_released = true;
    PyEval_SaveThread();
  }
  GilTakeBack(const GilTakeBack&) = delete;
  GilTakeBack& operator=(const GilTakeBack&) = delete;
};

// Builds a process-wide value once, under the GIL, and returns it. Not a
// function-local static's guarded initialisation: building runs Python code
// (imports, compile, exec), which may let the GIL go; a second thread holding the
// GIL would then wait on the static's guard while the builder waits for the GIL,
// for ever. Here the GIL is the only lock around `slot`: a thread that arrives
// while another builds builds too, the first value finished is kept, and the
// other is leaked (both are equal, and built at most once per racing thread).
template <class T, class Build>
const T& built_once_under_gil(const T*& slot, Build&& build) {
  if (slot == nullptr) {
    const T* made = build();
    if (slot == nullptr) slot = made;
  }
  return *slot;
}

}  // namespace trov_py

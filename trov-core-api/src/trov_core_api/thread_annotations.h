// Lock annotations the compiler checks: clang's -Wthread-safety reads them (the
// test command builds everything once with clang, -Wthread-safety -Werror), other
// compilers see nothing.
//
//   Mutex mu_;
//   int count_ TROV_GUARDED_BY(mu_);          // read or written only with mu_ held
//   void bump() TROV_REQUIRES(mu_);           // called with mu_ held
//   void drain() TROV_EXCLUDES(mu_);          // called without it (it takes it)
//
// A member whose note says "written under mu_, read without it" is an atomic and
// carries no annotation; one touched only by the thread that owns something else
// (a flow slot's holder) says so in words.
#pragma once

#if defined(__clang__)
#define TROV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TROV_THREAD_ANNOTATION(x)
#endif

#define TROV_CAPABILITY(x) TROV_THREAD_ANNOTATION(capability(x))
#define TROV_SCOPED_CAPABILITY TROV_THREAD_ANNOTATION(scoped_lockable)
#define TROV_GUARDED_BY(x) TROV_THREAD_ANNOTATION(guarded_by(x))
#define TROV_PT_GUARDED_BY(x) TROV_THREAD_ANNOTATION(pt_guarded_by(x))
#define TROV_ACQUIRED_BEFORE(...) TROV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TROV_ACQUIRED_AFTER(...) TROV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TROV_REQUIRES(...) TROV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TROV_REQUIRES_SHARED(...) TROV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TROV_ACQUIRE(...) TROV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TROV_ACQUIRE_SHARED(...) TROV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TROV_RELEASE(...) TROV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TROV_RELEASE_SHARED(...) TROV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TROV_RELEASE_GENERIC(...) TROV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TROV_TRY_ACQUIRE(...) TROV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TROV_EXCLUDES(...) TROV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TROV_ASSERT_CAPABILITY(x) TROV_THREAD_ANNOTATION(assert_capability(x))
#define TROV_RETURN_CAPABILITY(x) TROV_THREAD_ANNOTATION(lock_returned(x))
#define TROV_NO_THREAD_SAFETY_ANALYSIS TROV_THREAD_ANNOTATION(no_thread_safety_analysis)

#include "trovrun_core/engine/task.h"

#include <cstdlib>
#include <new>

namespace trovrun_core::engine::frame_pool {

namespace {

constexpr std::size_t kGranule = 128;
constexpr std::size_t kClasses = 32;   // frames up to 4 KiB are cached
constexpr std::size_t kKeepPerClass = 64;

struct FreeFrame {
  FreeFrame* next;
};

// Set once the thread's cache is gone (thread exit); frames freed after that go
// straight back to the allocator. A plain bool stays readable after destruction.
thread_local bool t_cache_gone = false;

struct Cache {
  FreeFrame* heads[kClasses] = {};
  std::size_t counts[kClasses] = {};

  ~Cache() {
    t_cache_gone = true;
    for (FreeFrame* head : heads) {
      while (head != nullptr) {
        FreeFrame* next = head->next;
        std::free(head);
        head = next;
      }
    }
  }
};

thread_local Cache t_cache;

std::size_t class_of(std::size_t size) { return (size + kGranule - 1) / kGranule; }

}  // namespace

void* allocate(std::size_t size) {
  const std::size_t c = class_of(size);
  if (c >= kClasses) {
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
  }
  if (!t_cache_gone) {
    Cache& cache = t_cache;
    if (FreeFrame* f = cache.heads[c]) {
      cache.heads[c] = f->next;
      --cache.counts[c];
      return f;
    }
  }
  // Always the whole class size: the frame may later be cached (on any thread) and
  // handed out for any frame of its class.
  if (void* p = std::malloc(c * kGranule)) return p;
  throw std::bad_alloc();
}

void deallocate(void* frame, std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  if (c < kClasses && !t_cache_gone) {
    Cache& cache = t_cache;
    if (cache.counts[c] < kKeepPerClass) {
      auto* f = static_cast<FreeFrame*>(frame);
      f->next = cache.heads[c];
      cache.heads[c] = f;
      ++cache.counts[c];
      return;
    }
  }
  std::free(frame);
}

}  // namespace trovrun_core::engine::frame_pool

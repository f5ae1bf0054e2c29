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

struct Cache {
  FreeFrame* heads[kClasses] = {};
  std::size_t counts[kClasses] = {};
};

// The thread's cache, made on first use. Plain data, so reaching it costs one TLS
// lookup and no initialisation check; `gone` stays readable after the thread's
// destructors ran, and frames freed after that go straight back to the allocator.
struct Slot {
  Cache* cache;
  bool gone;
};
constinit thread_local Slot t_slot{nullptr, false};

// Frees the cache at thread exit; touched only when the cache is made.
struct CacheOwner {
  bool armed = false;
  ~CacheOwner() {
    Slot& slot = t_slot;
    slot.gone = true;
    if (slot.cache == nullptr) return;
    for (FreeFrame* head : slot.cache->heads) {
      while (head != nullptr) {
        FreeFrame* next = head->next;
        std::free(head);
        head = next;
      }
    }
    delete slot.cache;
    slot.cache = nullptr;
  }
};
thread_local CacheOwner t_owner;

Cache* cache_of(Slot& slot) {
  if (slot.cache == nullptr && !slot.gone) {
    t_owner.armed = true;  // first use registers the clean-up
    slot.cache = new Cache();
  }
  return slot.cache;
}

std::size_t class_of(std::size_t size) { return (size + kGranule - 1) / kGranule; }

}  // namespace

void* allocate(std::size_t size) {
  const std::size_t c = class_of(size);
  if (c >= kClasses) {
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
  }
  if (Cache* cache = t_slot.cache) {
    if (FreeFrame* f = cache->heads[c]) {
      cache->heads[c] = f->next;
      --cache->counts[c];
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
  if (c < kClasses) {
    if (Cache* cache = cache_of(t_slot); cache != nullptr && cache->counts[c] < kKeepPerClass) {
      auto* f = static_cast<FreeFrame*>(frame);
      f->next = cache->heads[c];
      cache->heads[c] = f;
      ++cache->counts[c];
      return;
    }
  }
  std::free(frame);
}

}  // namespace trovrun_core::engine::frame_pool

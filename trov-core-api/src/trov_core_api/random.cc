#include "trov_core_api/random.h"

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace trov_core_api {

namespace {

uint64_t fresh_seed() {
  try {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No entropy source: the clock and the thread id still keep threads apart.
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return t ^ (static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())) << 1);
  }
}

}  // namespace

uint64_t thread_random() {
  thread_local uint64_t state = fresh_seed();
  return wyrand_next(state);
}

}  // namespace trov_core_api

#include "gil.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace trov_py {

namespace {
std::atomic<bool> g_closing{false};
// Written before g_closing is set, read after it is seen set.
std::thread::id g_closing_thread;
}  // namespace

void mark_interpreter_closing() {
  g_closing_thread = std::this_thread::get_id();
  g_closing.store(true, std::memory_order_release);
}

bool interpreter_closing() { return g_closing.load(std::memory_order_acquire); }

void park_until_exit() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

void park_if_interpreter_closing() {
  if (!interpreter_closing() || std::this_thread::get_id() == g_closing_thread) return;
  park_until_exit();
}

}  // namespace trov_py

#include "trov_core_api/log.h"

#include <atomic>

namespace trov_core_api::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void set_sink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

bool enabled(Level level, std::string_view target) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s != nullptr && s->enabled(level, target)) s->write(level, target, message, fields);
}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields)
    : active_(enabled(level, target)), level_(level), target_(target), name_(name) {
  if (active_) {
    fields_ = std::move(fields);
    start_ = std::chrono::steady_clock::now();
  }
}

Span::~Span() {
  if (!active_) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  fields_.emplace_back("duration_ms", ms);
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s != nullptr) s->write(level_, target_, name_, fields_);
}

void Span::set(std::string_view key, Json value) {
  for (auto& f : fields_) {
    if (f.first == key) {
      f.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(key), std::move(value));
}

}  // namespace trov_core_api::log

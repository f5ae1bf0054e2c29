/*
 * Keeps the process-wide sink and a level hint in atomics and sends every record through
 * write_hidden, which runs redact::text on it first. A Span decides at construction whether it is
 * active, gathers fields, and on destruction writes one record to whichever sink is installed
 * then.
 */
#include "trov_core_api/log.h"

#include <atomic>

#include "trov_core_api/redact.h"

namespace trov_core_api::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<uint8_t> g_most_verbose{static_cast<uint8_t>(Level::Trace)};

// Records are read by people: a message or a text field that quotes a connection
// string or a URL has its password hidden here, once for every sink. Fields are
// copied only when one of them changes.
void write_hidden(Sink& sink, Level level, std::string_view target, std::string_view message, const Fields& fields) {
  const std::string shown = redact::text(message);
  const Fields* out = &fields;
  Fields copy;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Json& v = fields[i].second;
    if (!v.is_string()) continue;
    std::string hidden = redact::text(v.get_ref<const std::string&>());
    if (hidden == v.get_ref<const std::string&>()) continue;
    if (out == &fields) {
      copy = fields;
      out = &copy;
    }
    copy[i].second = std::move(hidden);
  }
  sink.write(level, target, shown, *out);
}
}  // namespace

// Resetting the hint to Trace makes the new sink be asked about every level until it calls
// note_most_verbose; the release store pairs with the acquire loads.
void set_sink(Sink* sink) {
  g_most_verbose.store(static_cast<uint8_t>(Level::Trace), std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}

void note_most_verbose(Level level) { g_most_verbose.store(static_cast<uint8_t>(level), std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) {
  // Levels count up from Error = 1 to Trace = 5: with Info noted, Debug and Trace are refused
  // here. write() skips this hint and asks the sink only.
  if (static_cast<uint8_t>(level) > g_most_verbose.load(std::memory_order_relaxed)) return false;
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s != nullptr && s->enabled(level, target)) write_hidden(*s, level, target, message, fields);
}

// target_ and name_ are views, so their text must outlive the span.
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
  // The sink is loaded again at close without asking enabled, and the record is dropped if no sink
  // is installed.
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s != nullptr) write_hidden(*s, level_, target_, name_, fields_);
}

// A repeated key is overwritten in place; a new key is appended.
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

// A tiny structured-logging facade: levelled records with a target, a message and
// named fields, and spans that become one record when they close.
//
// The libraries only describe what happened; where records go is decided by the one
// sink installed by the embedding program (the Python module forwards them to
// Python's `logging`). With no sink nothing is built and nothing is written, and
// logging never changes behaviour. A password quoted in a message or a text
// field (a connection string, a URL) is hidden before any sink sees the record
// (redact::text).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov_core_api/json.h"

namespace trov_core_api::log {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kEngine = "trovrun_core::engine";
inline constexpr std::string_view kFlow = "trovrun_core::flow";
inline constexpr std::string_view kEvents = "trovrun_core::events";

using Fields = std::vector<std::pair<std::string, Json>>;

class Sink {
 public:
  virtual ~Sink() = default;
  // Must be cheap: it is asked on the call path before any record is built.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     const Fields& fields) = 0;
};

// Installs the process-wide sink. The sink must outlive every later use; the Python
// module installs a static one at import.
void set_sink(Sink* sink);

bool enabled(Level level, std::string_view target);

// The sink may say which level is the most verbose it writes for any target; a
// more verbose one is then "not enabled" without asking it (so that a span that
// records nothing costs next to nothing). Until the installed sink says, every
// level is asked. A sink that says must say again whenever that changes.
void note_most_verbose(Level level);
void write(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

// A span: created only when its level is enabled for its target; fields are
// recorded while it is open, and it is written as one record (with a
// `duration_ms` field) when it closes.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool active() const { return active_; }
  // The value is turned into a JSON value only when the span is active, so an
  // inactive span costs no allocation.
  template <class V>
  void record(std::string_view key, V&& value) {
    if (active_) set(key, Json(std::forward<V>(value)));
  }

 private:
  bool active_;
  Level level_;
  std::string_view target_;
  std::string_view name_;
  void set(std::string_view key, Json value);

  Fields fields_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace trov_core_api::log

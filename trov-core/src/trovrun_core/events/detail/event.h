// The live feed's vocabulary: one record per line of the feed, the hook through
// which the engine's layers hand records over, and the line each record becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovrun_core::events {

// The closed set of events; nothing else is ever written.
enum class EventName : uint8_t {
  RunStart,
  CallStart,
  CacheHit,
  CacheMiss,
  Throttle,
  BreakerReject,
  BreakerHalfOpen,
  BreakerOpen,
  BreakerClose,
  AttemptStart,
  AttemptError,
  Backoff,
  CallEnd,
};

std::string_view to_string(EventName name);

// One event's own fields. A flat record rather than one type per event: which
// members an event uses, and in which order they are written, is fixed by its name
// (see `write_line`); the others stay empty. Built with the named constructors only.
struct Event {
  EventName name = EventName::CallStart;
  std::string call;    // the call's trace id (every event but run_start)
  std::string target;  // the request's target key (every event but run_start)
  // run_start: the run id; call_start: the op; call_end: the result;
  // cache_hit/cache_miss: the scope; attempt_error: the error class.
  std::string text;
  std::optional<std::string> code;  // call_end: the error code, when the call failed
  // run_start: wall_ms; throttle and backoff: wait_ms; breaker_open: cooldown_ms.
  uint64_t number = 0;
  // run_start: pid (absent when unknown); attempt_*/backoff: attempt; call_end: attempts.
  std::optional<uint32_t> count;
  std::optional<uint16_t> http_status;  // attempt_error only
  // run_start: the program's label; attempt_error: the attempt's message. Left
  // out of the line when empty.
  std::string detail;

  // The result of a call_end whose call never finished: its task was cancelled
  // or its thread interrupted (Ctrl-C) while it waited or ran.
  static constexpr std::string_view kAbandoned = "abandoned";
  // The longest attempt message a line carries, in bytes; a longer one is cut at
  // a character boundary and ends in "...".
  static constexpr size_t kMaxDetail = 300;

  static Event run_start(std::string_view run, uint64_t wall_ms, uint32_t pid, std::string_view label = {});
  static Event call_start(std::string_view call, std::string_view target, std::string_view op);
  static Event cache(bool hit, std::string_view call, std::string_view target, std::string_view scope);
  static Event throttle(std::string_view call, std::string_view target, uint64_t wait_ms);
  static Event breaker_reject(std::string_view call, std::string_view target);
  static Event breaker_half_open(std::string_view call, std::string_view target);
  static Event breaker_open(std::string_view call, std::string_view target, uint64_t cooldown_ms);
  static Event breaker_close(std::string_view call, std::string_view target);
  static Event attempt_start(std::string_view call, std::string_view target, uint32_t attempt);
  static Event attempt_error(std::string_view call, std::string_view target, uint32_t attempt,
                             std::string_view cls, std::optional<uint16_t> http_status,
                             std::string_view message = {});
  static Event backoff(std::string_view call, std::string_view target, uint32_t attempt, uint64_t wait_ms);
  static Event call_end(std::string_view call, std::string_view target, std::string_view result,
                        std::optional<std::string_view> code, uint32_t attempts);
};

// Appends the event's line to `out`: a compact JSON object with the keys "v" (1),
// "seq", "ms", "event", then the event's own fields in its fixed order, optional
// ones left out when absent; then a line feed. Free texts (an op, an attempt's
// message) are written with their passwords hidden (trov_core_api::redact::text),
// here on the writer thread rather than on the caller's.
void write_line(std::string& out, uint64_t seq, uint64_t ms, const Event& event);

// Appends `s` as a JSON string (quotes, backslash and control characters escaped;
// other bytes as they are).
void write_json_string(std::string& out, std::string_view s);

// What the engine's layers emit through. The engine holds one only while a feed is
// attached; every emission point checks for it first, so a call without a feed
// builds no event at all.
class EventHook {
 public:
  virtual ~EventHook() = default;
  // Queues `event` stamped with `ms`; returns the sequence number it was given.
  // Never blocks on I/O and never fails the caller.
  virtual uint64_t emit(uint64_t ms, Event event) = 0;
  // The run id of the feed, for trace references.
  virtual const std::string& run_id() const = 0;
  // Returns once every event emitted before is written out, or after a bounded wait.
  virtual void flush() = 0;
};

}  // namespace trovrun_core::events

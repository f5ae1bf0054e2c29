// The short literal languages of the policy document: durations (30s), rates
// (10/s), retry back-off schedules (exp(200ms, x2, max 30s, jitter)), retry
// conditions (5xx, 429, conn) and journal locations (file:..., postgres://...).
//
// Parsing is pure and never throws; every failure is a ParseError whose display()
// text is what the policy reader reports under the path of the offending field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trov_core_api/result.h"

namespace trov_core_api {

// Milliseconds.
using DurationMs = uint64_t;

inline constexpr uint64_t kMaxU64 = UINT64_MAX;

struct ParseError {
  // The literal exactly as given, untrimmed; a journal location with an '=' or
  // an '@' as redact::connection_string shows it.
  std::string input;
  std::string what;   // the grammar's name, e.g. "duration"
  std::optional<std::string> detail;

  // "unparseable {what} literal: {quoted input}", or with a detail
  // "invalid {what} literal: {quoted input} — {detail}".
  std::string display() const;
  bool operator==(const ParseError&) const = default;
};

// `count` calls per period; period_ms is one of 1000, 60000, 3600000.
struct Rate {
  uint64_t count = 1;
  uint64_t period_ms = 1000;
  bool operator==(const Rate&) const = default;
};

// Exponential back-off: base * factor^(k-1) for the k-th use, capped.
struct Exp {
  DurationMs base = 0;
  double factor = 1.0;
  DurationMs cap = kMaxU64;  // no ceiling unless `max` was given
  bool jitter = false;
  bool operator==(const Exp&) const = default;
};

// The same wait every time; never jittered.
struct Fixed {
  DurationMs delay = 0;
  bool operator==(const Fixed&) const = default;
};

using SchedulePrimary = std::variant<Exp, Fixed>;

struct ScheduleSegment {
  // The cumulative wait this segment may spend before handing off to the next one.
  std::optional<DurationMs> up_to;
  SchedulePrimary primary;
  bool operator==(const ScheduleSegment&) const = default;
};

// The wait before a retry, and whether the caller should randomise it (to a value
// drawn uniformly from [wait/2, wait]).
struct ScheduleWait {
  uint64_t wait_ms = 0;
  bool jitter = false;
  bool operator==(const ScheduleWait&) const = default;
};

// Invariant (kept by parse_schedule): at least one segment; every segment but the
// last has up_to, the last has none.
struct Schedule {
  std::vector<ScheduleSegment> segments;

  // exp(200ms, x2, max 30s, jitter): the retry section's default.
  static Schedule default_schedule();

  // The wait after attempt n has failed (n = 1 is the wait before the second
  // attempt; 0 counts as 1). Replays the schedule from its start, so the answer
  // depends on n alone; all arithmetic saturates.
  ScheduleWait wait_and_jitter(uint32_t n) const;

  bool operator==(const Schedule&) const = default;
};

struct Condition {
  enum class Kind : uint8_t { Conn, Timeout, Cancelled, Other, Class4xx, Class5xx, Status };
  Kind kind = Kind::Conn;
  uint16_t status = 0;  // meaningful for Kind::Status only (100..599)

  static Condition of(Kind k) { return Condition{k, 0}; }
  static Condition http_status(uint16_t s) { return Condition{Kind::Status, s}; }
  bool operator==(const Condition&) const = default;
};

// Where the journal lives: "file:..." or "postgres://...", each with at least one
// character after the prefix.
struct JournalLocation {
  std::string location;

  bool is_file() const;
  bool is_postgres() const;
  // The path after "file:"; empty for a PostgreSQL location.
  std::string_view file_path() const;
  bool operator==(const JournalLocation&) const = default;
};

Result<DurationMs, ParseError> parse_duration(std::string_view input);
Result<Rate, ParseError> parse_rate(std::string_view input);
Result<Schedule, ParseError> parse_schedule(std::string_view input);
Result<Condition, ParseError> parse_condition(std::string_view input);
Result<JournalLocation, ParseError> parse_journal_location(std::string_view input);

}  // namespace trov_core_api

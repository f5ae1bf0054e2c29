/*
 * Reads the policy's literal languages by hand on string views. The local readers (read_u64,
 * duration_value, read_float, primary_value) return nothing on any mismatch, and each public
 * parse_* function turns that into a ParseError naming its grammar and quoting the input.
 * parse_schedule splits its text into words, cuts them into segments at "andThen" and hands each
 * segment's rule to primary_value. Schedule::wait_and_jitter replays a parsed schedule through
 * candidate_wait to give the wait before a given retry.
 */
#include "trov_core_api/grammar.h"

#include <charconv>
#include <cmath>

#include "trov_core_api/redact.h"
#include "trov_core_api/utf8.h"

namespace trov_core_api {

namespace {

ParseError plain_error(std::string_view input, std::string_view what) {
  return ParseError{std::string(input), std::string(what), std::nullopt};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// All of `digits` (non-empty, ASCII digits only) as an unsigned 64-bit number.
std::optional<uint64_t> read_u64(std::string_view digits) {
  // Empty text, a sign or a space is rejected before from_chars; a value past 2^64-1 fails as out
  // of range and also gives nothing.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The digits come first and the unit must follow directly: "30s" gives 30000 and "1h" gives
// 3600000, while "30 s", "1.5s" or a bare "30" give nothing.
std::optional<DurationMs> duration_value(std::string_view input) {
  std::string_view text = utf8::trim(input);
  size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  auto number = read_u64(text.substr(0, n));
  if (!number) return std::nullopt;
  std::string_view unit = text.substr(n);
  uint64_t factor;
  if (unit == "ms") {
    factor = 1;
  } else if (unit == "s") {
    factor = 1000;
  } else if (unit == "m") {
    factor = 60000;
  } else if (unit == "h") {
    factor = 3600000;
  } else {
    return std::nullopt;
  }
  // A literal whose milliseconds do not fit is rejected rather than saturated: a
  // silently clamped duration would not be the one the user wrote.
  if (*number > kMaxU64 / factor) return std::nullopt;
  return *number * factor;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The usual decimal float syntax: optional sign, then "inf", "infinity" or "nan"
// (any case), or digits with an optional fraction (at least one digit on either
// side of the point) and an optional exponent.
std::optional<double> read_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(s, "nan")) return std::nan("");

  // The whole shape is checked before from_chars runs, so "1." and ".5" are accepted while ".",
  // "1e" and "1x" give nothing.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched out of range. Decide between overflow
    // and underflow from the decimal magnitude: position of the first significant
    // digit relative to the point, plus the written exponent.
    long long magnitude = 0;
    bool seen_nonzero = false;
    // Example "0.00123e-400": the point starts at 1, three leading zeros move it to -2, and the
    // exponent brings the magnitude to -402, so the result is 0. A mantissa of only zeros also
    // gives 0.
    long long pos = static_cast<long long>(int_digits);
    for (size_t k = 0; k < mantissa_end; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        seen_nonzero = true;
        break;
      }
      --pos;
    }
    magnitude = pos;
    if (mantissa_end < s.size()) {
      std::string_view e = s.substr(mantissa_end + 1);
      bool eneg = false;
      if (e[0] == '+' || e[0] == '-') {
        eneg = e[0] == '-';
        e.remove_prefix(1);
      }
      long long ev = 0;
      for (char c : e) {
        ev = ev * 10 + (c - '0');
        if (ev > 1000000) break;  // far past either end of the double range
      }
      magnitude += eneg ? -ev : ev;
    }
    value = (seen_nonzero && magnitude > 0) ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  // The sign was stripped before from_chars, so it is applied here, to infinity and zero as well.
  return negative ? -value : value;
}

std::optional<SchedulePrimary> primary_value(std::string_view input) {
  std::string_view text = utf8::trim(input);
  // For "exp(200ms, x2, max 30s, jitter)" the inner text is split at commas and each piece
  // trimmed: the first must be a duration, the second "x" followed directly by a float, and any
  // further pieces are "max D" or "jitter" in any order, a later "max" replacing an earlier one.
  // Fewer than two pieces give nothing.
  if (starts_with(text, "exp(") && ends_with(text.substr(4), ")")) {
    std::string_view inner = text.substr(4, text.size() - 5);
    Exp exp;
    size_t index = 0;
    bool done = false;
    while (!done) {
      size_t comma = inner.find(',');
      std::string_view piece = utf8::trim(inner.substr(0, comma));
      if (comma == std::string_view::npos) {
        done = true;
      } else {
        inner.remove_prefix(comma + 1);
      }
      if (index == 0) {
        auto base = duration_value(piece);
        if (!base) return std::nullopt;
        exp.base = *base;
      } else if (index == 1) {
        if (!starts_with(piece, "x")) return std::nullopt;
        auto factor = read_float(piece.substr(1));
        if (!factor) return std::nullopt;
        exp.factor = *factor;
      } else if (piece.size() < 4) {
        return std::nullopt;
      } else if (starts_with(piece, "max ")) {
        auto cap = duration_value(piece.substr(4));
        if (!cap) return std::nullopt;
        exp.cap = *cap;
      } else if (piece == "jitter") {
        exp.jitter = true;
      } else {
        return std::nullopt;
      }
      ++index;
    }
    if (index < 2) return std::nullopt;
    return SchedulePrimary{exp};
  }
  // "fixed(1s)" gives a Fixed wait of 1000 ms; spaces inside the parentheses are trimmed by
  // duration_value.
  if (starts_with(text, "fixed(") && ends_with(text.substr(6), ")")) {
    auto delay = duration_value(text.substr(6, text.size() - 7));
    if (!delay) return std::nullopt;
    return SchedulePrimary{Fixed{*delay}};
  }
  return std::nullopt;
}

// Words are views into `s`, split at whatever utf8::is_space counts as space, one decoded code
// point at a time; they stay valid only as long as the input does.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    char32_t cp;
    size_t len = utf8::decode(s, i, cp);
    if (utf8::is_space(cp)) {
      if (in_word) words.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += len;
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

constexpr std::string_view kUpToDetail =
    "`upTo` must bound every segment except the last, and never the last (an unbounded "
    "segment never hands off; a bounded tail would leave attempts without a wait — cap total "
    "retrying with `attempts`)";

// The k-th use of a segment's rule (k >= 1), before any saturation of totals.
uint64_t candidate_wait(const SchedulePrimary& primary, uint64_t k) {
  if (const auto* fixed = std::get_if<Fixed>(&primary)) return fixed->delay;
  const auto& exp = std::get<Exp>(primary);
  // factor^(k-1) by repeated squaring over the bits of k-1: for k = 5 the bits 100 give factor^4.
  // With the default exp(200ms, x2, max 30s), k = 1 gives 200, k = 4 gives 1600 and k = 9 gives
  // 51200, capped to 30000.
  double result = 1.0;
  double square = exp.factor;
  for (uint64_t bits = k - 1; bits != 0; bits >>= 1) {
    if (bits & 1) result *= square;
    square *= square;
  }
  const double p = result * static_cast<double>(exp.base);
  const double cap = static_cast<double>(exp.cap);
  // A NaN product, such as an infinite factor times a zero base, falls back to the cap.
  const double m = std::isnan(p) ? cap : std::min(p, cap);
  const double r = std::round(m);  // halves away from zero
  if (std::isnan(r) || r <= 0) return 0;
  // A value at or past 2^64 would not fit the cast, so it saturates.
  if (r >= 18446744073709551616.0) return kMaxU64;
  return static_cast<uint64_t>(r);
}

// Only an Exp with its jitter flag set asks for randomisation; a Fixed wait never does.
bool jittered(const SchedulePrimary& primary) {
  const auto* exp = std::get_if<Exp>(&primary);
  return exp && exp->jitter;
}

}  // namespace

std::string ParseError::display() const {
  if (detail) return "invalid " + what + " literal: " + utf8::quote(input) + " \u2014 " + *detail;
  return "unparseable " + what + " literal: " + utf8::quote(input);
}

Result<DurationMs, ParseError> parse_duration(std::string_view input) {
  if (auto v = duration_value(input)) return *v;
  return unexpected(plain_error(input, "duration"));
}

// "10/s" gives {10, 1000} and " +5 / min " gives {5, 60000}; a zero count, a missing slash or
// another unit such as "ms" or "d" is an error.
Result<Rate, ParseError> parse_rate(std::string_view input) {
  std::string_view text = utf8::trim(input);
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view count_text = utf8::trim(text.substr(0, slash));
    std::string_view unit = utf8::trim(text.substr(slash + 1));
    if (starts_with(count_text, "+")) count_text.remove_prefix(1);
    auto count = read_u64(count_text);
    uint64_t period = 0;
    if (unit == "s" || unit == "sec") {
      period = 1000;
    } else if (unit == "min") {
      period = 60000;
    } else if (unit == "h" || unit == "hour") {
      period = 3600000;
    }
    if (count && *count >= 1 && period != 0) return Rate{*count, period};
  }
  return unexpected(plain_error(input, "rate"));
}

// Matching is exact and case-sensitive with no trimming, so "5XX" and " 429" fail; three digits
// from 100 to 599 give a status, so "099" and "600" fail.
Result<Condition, ParseError> parse_condition(std::string_view input) {
  using K = Condition::Kind;
  if (input == "conn") return Condition::of(K::Conn);
  if (input == "timeout") return Condition::of(K::Timeout);
  if (input == "cancelled") return Condition::of(K::Cancelled);
  if (input == "other") return Condition::of(K::Other);
  if (input == "4xx") return Condition::of(K::Class4xx);
  if (input == "5xx") return Condition::of(K::Class5xx);
  if (input.size() == 3) {
    if (auto v = read_u64(input); v && *v >= 100 && *v <= 599) {
      return Condition::http_status(static_cast<uint16_t>(*v));
    }
  }
  return unexpected(plain_error(input, "retry condition"));
}

// "fixed(1s) upTo 3s andThen exp(200ms, x2)" gives the segments [fixed(1s), upTo, 3s] and
// [exp(200ms,, x2)]; each rule's words are rejoined with single spaces before primary_value reads
// them.
Result<Schedule, ParseError> parse_schedule(std::string_view input) {
  const auto words = split_words(input);
  if (words.empty()) return unexpected(plain_error(input, "schedule"));

  Schedule schedule;
  size_t begin = 0;
  while (begin <= words.size()) {
    size_t end = begin;
    while (end < words.size() && words[end] != "andThen") ++end;
    // words[begin, end) is one segment; an empty one means andThen was first, last
    // or doubled.
    if (end == begin) return unexpected(plain_error(input, "schedule"));

    ScheduleSegment segment;
    size_t rule_end = end;
    for (size_t i = begin; i < end; ++i) {
      if (words[i] != "upTo") continue;
      // upTo is valid only as the second-to-last word of its segment with a rule before it; the
      // word after it is the bound.
      if (i != end - 2 || i == begin) return unexpected(plain_error(input, "schedule"));
      auto bound = duration_value(words[end - 1]);
      if (!bound) return unexpected(plain_error(input, "schedule"));
      segment.up_to = *bound;
      rule_end = i;
      break;
    }
    std::string rule;
    for (size_t i = begin; i < rule_end; ++i) {
      if (i != begin) rule += ' ';
      rule.append(words[i]);
    }
    auto primary = primary_value(rule);
    if (!primary) return unexpected(plain_error(input, "schedule"));
    segment.primary = *primary;
    schedule.segments.push_back(segment);

    if (end == words.size()) break;
    begin = end + 1;
  }

  // This runs only after every segment has parsed, so a malformed word gets the plain message, and
  // only a misplaced or missing upTo carries kUpToDetail.
  for (size_t i = 0; i < schedule.segments.size(); ++i) {
    const bool last = i + 1 == schedule.segments.size();
    if (schedule.segments[i].up_to.has_value() == last) {
      return unexpected(ParseError{std::string(input), "schedule", std::string(kUpToDetail)});
    }
  }
  return schedule;
}

Result<JournalLocation, ParseError> parse_journal_location(std::string_view input) {
  if ((starts_with(input, "file:") && input.size() > 5) ||
      (starts_with(input, "postgres://") && input.size() > 11)) {
    return JournalLocation{std::string(input)};
  }
  // A text with an '=' or an '@' may be a connection string with a password in
  // it: the message shows it as libpq reads it, secrets hidden, and never whole
  // when libpq cannot read it. Anything else (a path without "file:") is shown.
  const bool may_hold_secret = input.find_first_of("=@") != std::string_view::npos;
  const std::string shown = may_hold_secret ? redact::connection_string(input) : std::string(input);
  return unexpected(plain_error(shown, "journal location"));
}

bool JournalLocation::is_file() const { return starts_with(location, "file:"); }
bool JournalLocation::is_postgres() const { return starts_with(location, "postgres://"); }
std::string_view JournalLocation::file_path() const {
  if (!is_file()) return {};
  return std::string_view(location).substr(5);
}

// A single unbounded segment, which keeps the Schedule invariant without parsing.
Schedule Schedule::default_schedule() {
  return Schedule{{ScheduleSegment{std::nullopt, Exp{200, 2.0, 30000, true}}}};
}

ScheduleWait Schedule::wait_and_jitter(uint32_t n) const {
  if (segments.empty()) return {};  // not a parsed schedule; nothing to wait for
  // With the default schedule only the last segment exists, so the wait is its k = n use: n = 1
  // gives 200, n = 3 gives 800, and n = 10 gives 102400, capped to 30000.
  const uint64_t retries = n == 0 ? 1 : n;
  const size_t last = segments.size() - 1;
  size_t seg = 0;
  uint64_t k = 1;  // the next use of the current segment
  uint64_t total = 0;
  uint64_t wait = 0;
  // For "fixed(1s) upTo 3s andThen exp(200ms, x2)": retries 1 to 3 wait 1000 each and bring the
  // total to 3000, which is not over the bound. Retry 4 brings it to 4000, so the second segment
  // starts with 200. Retry 5 then uses that segment's k = 2, giving 400.
  for (uint64_t r = 1; r <= retries; ++r) {
    if (seg == last) {
      // The last segment never hands off and its waits do not depend on the running
      // total, so the remaining retries can be skipped straight to the answer.
      wait = candidate_wait(segments[seg].primary, k + (retries - r));
      break;
    }
    wait = candidate_wait(segments[seg].primary, k);
    total = (total > kMaxU64 - wait) ? kMaxU64 : total + wait;
    // One retry can pass over several segments when a segment's first wait already exceeds its own
    // bound; the total restarts at each new first wait, and the walk stops at the last segment.
    while (seg != last && segments[seg].up_to && total > *segments[seg].up_to) {
      ++seg;
      k = 1;
      wait = candidate_wait(segments[seg].primary, 1);
      total = wait;
    }
    ++k;
  }
  // Jitter follows the segment that produced the final wait.
  return ScheduleWait{wait, jittered(segments[seg].primary)};
}

}  // namespace trov_core_api

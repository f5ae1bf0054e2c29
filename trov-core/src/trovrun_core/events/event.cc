/*
 * Builds feed records through named constructors that fill only the members each event's line
 * uses, and turns a record into one compact JSON line. `of_call` sets the name, call and target
 * that every event but run_start carries. `write_line` writes the common header, then branches on
 * the name for the remaining fields. It runs ops and attempt messages through redaction at write
 * time. `write_json_string` escapes only quotes, backslashes and bytes below 0x20, so multibyte
 * UTF-8 passes through unchanged.
 */
#include "trovrun_core/events/detail/event.h"

#include <charconv>

#include "trov_core_api/redact.h"

namespace trovrun_core::events {

std::string_view to_string(EventName name) {
  switch (name) {
    case EventName::RunStart: return "run_start";
    case EventName::CallStart: return "call_start";
    case EventName::CacheHit: return "cache_hit";
    case EventName::CacheMiss: return "cache_miss";
    case EventName::Throttle: return "throttle";
    case EventName::BreakerReject: return "breaker_reject";
    case EventName::BreakerHalfOpen: return "breaker_half_open";
    case EventName::BreakerOpen: return "breaker_open";
    case EventName::BreakerClose: return "breaker_close";
    case EventName::AttemptStart: return "attempt_start";
    case EventName::AttemptError: return "attempt_error";
    case EventName::Backoff: return "backoff";
    case EventName::CallEnd: return "call_end";
  }
  // Reached only for a value outside the enumerators, since every named case returns.
  return "unknown";
}

namespace {

Event of_call(EventName name, std::string_view call, std::string_view target) {
  Event e;
  e.name = name;
  e.call = call;
  e.target = target;
  return e;
}

void put_uint(std::string& out, uint64_t v) {
  // Twenty characters hold the largest uint64_t, 18446744073709551615, so `to_chars` cannot run
  // out of room and its error code is not checked.
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void key(std::string& out, std::string_view k) {
  // Always writes a comma first: `write_line` opens the object with "v" by hand, so every key
  // written here follows an earlier field.
  out += ",\"";
  out += k;
  out += "\":";
}

void str_field(std::string& out, std::string_view k, std::string_view v) {
  key(out, k);
  write_json_string(out, v);
}

void uint_field(std::string& out, std::string_view k, uint64_t v) {
  key(out, k);
  put_uint(out, v);
}

}  // namespace

Event Event::run_start(std::string_view run, uint64_t wall_ms, uint32_t pid, std::string_view label) {
  Event e;
  e.name = EventName::RunStart;
  e.text = run;
  e.number = wall_ms;
  // The pid is always stored here, so `write_line` always writes a pid key for run_start.
  e.count = pid;
  // An empty label leaves the "label" key out of the line.
  e.detail = label;
  return e;
}

Event Event::call_start(std::string_view call, std::string_view target, std::string_view op) {
  Event e = of_call(EventName::CallStart, call, target);
  e.text = op;
  return e;
}

Event Event::cache(bool hit, std::string_view call, std::string_view target, std::string_view scope) {
  Event e = of_call(hit ? EventName::CacheHit : EventName::CacheMiss, call, target);
  e.text = scope;
  return e;
}

Event Event::throttle(std::string_view call, std::string_view target, uint64_t wait_ms) {
  Event e = of_call(EventName::Throttle, call, target);
  e.number = wait_ms;
  return e;
}

Event Event::breaker_reject(std::string_view call, std::string_view target) {
  return of_call(EventName::BreakerReject, call, target);
}

Event Event::breaker_half_open(std::string_view call, std::string_view target) {
  return of_call(EventName::BreakerHalfOpen, call, target);
}

Event Event::breaker_open(std::string_view call, std::string_view target, uint64_t cooldown_ms) {
  Event e = of_call(EventName::BreakerOpen, call, target);
  e.number = cooldown_ms;
  return e;
}

Event Event::breaker_close(std::string_view call, std::string_view target) {
  return of_call(EventName::BreakerClose, call, target);
}

Event Event::attempt_start(std::string_view call, std::string_view target, uint32_t attempt) {
  Event e = of_call(EventName::AttemptStart, call, target);
  e.count = attempt;
  return e;
}

Event Event::attempt_error(std::string_view call, std::string_view target, uint32_t attempt,
                           std::string_view cls, std::optional<uint16_t> http_status,
                           std::string_view message) {
  Event e = of_call(EventName::AttemptError, call, target);
  e.count = attempt;
  e.text = cls;
  e.http_status = http_status;
  // Cut here, so that a huge message costs the queue no more than kMaxDetail.
  if (message.size() > kMaxDetail) {
    size_t cut = kMaxDetail;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    e.detail = std::string(message.substr(0, cut)) + "...";
  } else {
    e.detail = message;
  }
  return e;
}

Event Event::backoff(std::string_view call, std::string_view target, uint32_t attempt, uint64_t wait_ms) {
  Event e = of_call(EventName::Backoff, call, target);
  e.count = attempt;
  e.number = wait_ms;
  return e;
}

Event Event::call_end(std::string_view call, std::string_view target, std::string_view result,
                      std::optional<std::string_view> code, uint32_t attempts) {
  Event e = of_call(EventName::CallEnd, call, target);
  e.text = result;
  // Left empty when the caller passes no code, so `write_line` omits the "code" key.
  if (code) e.code = std::string(*code);
  e.count = attempts;
  return e;
}

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of characters copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x20 and above other than a quote or a backslash only lengthen the plain run. Each
    // byte that needs escaping first copies the run before it in one append.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  // Copies the run left after the last escaped byte, or the whole string when nothing needed
  // escaping.
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void write_line(std::string& out, uint64_t seq, uint64_t ms, const Event& e) {
  out += "{\"v\":1";
  uint_field(out, "seq", seq);
  uint_field(out, "ms", ms);
  str_field(out, "event", to_string(e.name));
  // run_start has no call or target, so it writes its own fields and closes the line early.
  if (e.name == EventName::RunStart) {
    str_field(out, "run", e.text);
    uint_field(out, "wall_ms", e.number);
    if (e.count) uint_field(out, "pid", *e.count);
    if (!e.detail.empty()) str_field(out, "label", e.detail);
    out += "}\n";
    return;
  }
  str_field(out, "call", e.call);
  str_field(out, "target", e.target);
  switch (e.name) {
    // Redaction runs here, on whichever thread formats the line, not on the caller that emitted
    // the event.
    case EventName::CallStart: str_field(out, "op", trov_core_api::redact::text(e.text)); break;
    case EventName::CacheHit:
    case EventName::CacheMiss: str_field(out, "scope", e.text); break;
    case EventName::Throttle: uint_field(out, "wait_ms", e.number); break;
    case EventName::BreakerOpen: uint_field(out, "cooldown_ms", e.number); break;
    // `value_or(0)` keeps the key present even for a record built without a count.
    case EventName::AttemptStart: uint_field(out, "attempt", e.count.value_or(0)); break;
    case EventName::AttemptError:
      uint_field(out, "attempt", e.count.value_or(0));
      str_field(out, "class", e.text);
      if (e.http_status) uint_field(out, "http_status", *e.http_status);
      // An empty message leaves the key out, matching the empty default of `attempt_error`.
      if (!e.detail.empty()) str_field(out, "message", trov_core_api::redact::text(e.detail));
      break;
    case EventName::Backoff:
      uint_field(out, "attempt", e.count.value_or(0));
      uint_field(out, "wait_ms", e.number);
      break;
    case EventName::CallEnd:
      str_field(out, "result", e.text);
      // The "code" key appears only when the record holds one. "attempts" always follows, so the
      // key order stays fixed.
      if (e.code) str_field(out, "code", *e.code);
      uint_field(out, "attempts", e.count.value_or(0));
      break;
    default: break;  // breaker_reject, breaker_half_open, breaker_close: no more fields
  }
  out += "}\n";
}

}  // namespace trovrun_core::events

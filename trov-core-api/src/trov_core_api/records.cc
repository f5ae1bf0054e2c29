#include "trov_core_api/records.h"

#include <array>
#include <limits>

#include "trov_core_api/detail/serde_text.h"
#include "trov_core_api/utf8.h"

namespace trov_core_api {

namespace {

constexpr std::array<std::string_view, 5> kClassNames = {"conn", "timeout", "http", "cancelled",
                                                         "other"};

std::vector<std::string_view> class_names() { return {kClassNames.begin(), kClassNames.end()}; }

// Unsigned integer of at most `max`, with the reader's wording on failure.
template <class U>
Result<U, std::string> read_unsigned(const Json& v, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    return unexpected(invalid_value(v, type_name));
  }
  if (v.is_number_integer()) {
    // Negative values arrive as signed integers.
    int64_t x = v.get<int64_t>();
    if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    return unexpected(invalid_value(v, type_name));
  }
  return unexpected(invalid_type(v, type_name));
}

Result<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<ErrorClass, std::string> read_error_class(const Json& v) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1) {
    name = &v.begin().key();
  } else if (v.is_object()) {
    return unexpected(invalid_value(v, "map with a single key"));
  } else {
    return unexpected(invalid_type(v, "string or map"));
  }
  if (auto c = error_class_from_string(*name)) return *c;
  return unexpected(unknown_variant(*name, class_names()));
}

// Optional unsigned field: absent or null means none.
template <class U>
Result<std::optional<U>, std::string> read_optional_unsigned(const Json& obj, const char* key,
                                                            std::string_view type_name) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<U>{};
  auto r = read_unsigned<U>(*it, type_name);
  if (!r) return unexpected(std::move(r).error());
  return std::optional<U>{*r};
}

Result<AttemptResult, std::string> read_attempt(Json& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "internally tagged enum AttemptResult"));
  auto st = v.find("status");
  if (st == v.end()) return unexpected(missing_field("status"));
  if (!st->is_string()) return unexpected(invalid_type(*st, "a string"));
  const std::string& status = st->get_ref<const std::string&>();
  if (status == "ok") {
    auto p = v.find("payload");
    if (p == v.end()) return unexpected(missing_field("payload"));
    return AttemptResult{AttemptOk{std::move(*p)}};
  }
  if (status != "error") return unexpected(unknown_variant(status, {"ok", "error"}));

  AttemptError e;
  auto c = v.find("class");
  if (c == v.end()) return unexpected(missing_field("class"));
  auto cls = read_error_class(*c);
  if (!cls) return unexpected(std::move(cls).error());
  e.cls = *cls;
  auto hs = read_optional_unsigned<uint16_t>(v, "http_status", "u16");
  if (!hs) return unexpected(std::move(hs).error());
  e.http_status = *hs;
  auto ra = read_optional_unsigned<uint64_t>(v, "retry_after_ms", "u64");
  if (!ra) return unexpected(std::move(ra).error());
  e.retry_after_ms = *ra;
  if (auto m = v.find("message"); m != v.end() && !m->is_null()) {
    auto s = read_string(*m);
    if (!s) return unexpected(std::move(s).error());
    e.message = std::move(*s);
  }
  if (auto o = v.find("original"); o != v.end() && !o->is_null()) e.original = std::move(*o);
  return AttemptResult{std::move(e)};
}

std::string detail_of(const AttemptError& e) {
  std::string d(to_string(e.cls));
  if (e.http_status) d += " " + std::to_string(*e.http_status);
  return d;
}

// Trailing white space as Unicode defines it, as everywhere else in the core: an
// effect's message may well end in a no-break or ideographic space.
void rtrim(std::string& s) {
  // UTF-8 cannot be decoded backwards without re-synchronising: walk forward to the
  // end of the last character that is not white space.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += utf8::decode(s, i, cp);
    if (!utf8::is_space(cp)) end = i;
  }
  s.resize(end);
}

}  // namespace

std::string_view to_string(ErrorClass c) { return kClassNames[static_cast<size_t>(c)]; }

std::optional<ErrorClass> error_class_from_string(std::string_view s) {
  for (size_t i = 0; i < kClassNames.size(); ++i) {
    if (kClassNames[i] == s) return static_cast<ErrorClass>(i);
  }
  return std::nullopt;
}

std::string_view to_string(BreakerState s) {
  switch (s) {
    case BreakerState::Closed: return "closed";
    case BreakerState::Open: return "open";
    case BreakerState::HalfOpen: return "half_open";
  }
  return "closed";
}

Result<Request, std::string> read_request(Json value) {
  if (!value.is_object()) return unexpected(invalid_type(value, "struct Request"));
  if (!value.contains("idempotent")) value["idempotent"] = false;
  Request r;
  // Fields are checked in key order, as they are met in the (sorted) mapping.
  if (auto a = value.find("args_hash"); a != value.end() && !a->is_null()) {
    auto s = read_string(*a);
    if (!s) return unexpected(std::move(s).error());
    r.args_hash = std::move(*s);
  }
  auto idem = value.find("idempotent");
  if (!idem->is_boolean()) return unexpected(invalid_type(*idem, "a boolean"));
  r.idempotent = idem->get<bool>();
  auto op = value.find("op");
  if (op != value.end()) {
    auto s = read_string(*op);
    if (!s) return unexpected(std::move(s).error());
    r.op = std::move(*s);
  }
  auto target = value.find("target");
  if (target != value.end()) {
    auto s = read_string(*target);
    if (!s) return unexpected(std::move(s).error());
    r.target = std::move(*s);
  }
  auto v = value.find("v");
  if (v != value.end()) {
    auto ver = read_unsigned<uint32_t>(*v, "u32");
    if (!ver) return unexpected(std::move(ver).error());
    r.v = *ver;
  }
  if (v == value.end()) return unexpected(missing_field("v"));
  if (target == value.end()) return unexpected(missing_field("target"));
  if (op == value.end()) return unexpected(missing_field("op"));
  return r;
}

AttemptError other_attempt_error(std::string message) {
  AttemptError e;
  e.cls = ErrorClass::Other;
  e.message = std::move(message);
  return e;
}

AttemptError deadline_attempt_error(uint64_t timeout_ms) {
  AttemptError e;
  e.cls = ErrorClass::Timeout;
  e.message = "no response within " + std::to_string(timeout_ms) + "ms";
  return e;
}

AttemptResult read_attempt_result(Json value) {
  auto r = read_attempt(value);
  if (r) return std::move(r).value();
  return other_attempt_error("effect result is not a valid attempt result: " + r.error());
}

std::string format_trace_id(uint64_t n) {
  // Written from the last digit back, in one buffer: every call makes one.
  char text[2 + 20];
  char* const end = text + sizeof text;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (end - p < 6) *--p = '0';
  *--p = '-';
  *--p = 't';
  return std::string(p, end);
}

Outcome single_attempt_outcome(AttemptResult attempt) {
  Outcome o;
  o.attempts = 1;
  o.trace_id = std::string(kNestedTraceId);
  if (auto* ok = std::get_if<AttemptOk>(&attempt)) {
    o.ok = true;
    o.payload = std::move(ok->payload);
  } else {
    auto& e = std::get<AttemptError>(attempt);
    o.error = OutcomeError{ErrorCode::E015, e.cls, e.http_status, std::move(e.message),
                           std::move(e.original)};
  }
  return o;
}

std::string TraceRef::display() const { return run + "#" + std::to_string(seq); }

std::string with_trace_ref(std::string message, const std::optional<TraceRef>& trace) {
  if (!trace) return message;
  if (message.empty() || message.back() != '.') message += '.';
  message += " trace: trov trace ";
  message += trace->display();
  return message;
}

OutcomeError terminal_attempt_error(std::string_view op, const std::optional<TraceRef>& trace,
                                    ErrorCode code, const AttemptError& failed,
                                    uint32_t attempt, uint32_t max_attempts) {
  std::string text(op);
  const std::string detail = detail_of(failed);
  const std::string count = std::to_string(attempt) + "/" + std::to_string(max_attempts);
  switch (code) {
    case ErrorCode::E010:
      text += " failed " + count + " attempts (last: " + detail + "). " + failed.message;
      break;
    case ErrorCode::E011:
      text += " exceeded its policy timeout on attempt " + count + ". " + failed.message;
      break;
    case ErrorCode::E014:
      text += " failed (" + detail +
              "). Not retried: call is not idempotent \xE2\x80\x94 observed, not retried. " +
              failed.message;
      break;
    default:  // E015
      text += " failed (" + detail + "); error class is not retryable per policy. " +
              failed.message;
      break;
  }
  rtrim(text);
  OutcomeError err;
  err.code = code;
  err.cls = code == ErrorCode::E011 ? ErrorClass::Timeout : failed.cls;
  err.http_status = failed.http_status;
  err.message = with_trace_ref(std::move(text), trace);
  err.original = failed.original;
  return err;
}

}  // namespace trov_core_api

// The records every intercepted call crosses the core as: the request envelope, the
// attempt result an effect returns, and the outcome handed back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trov_core_api/error_code.h"
#include "trov_core_api/json.h"
#include "trov_core_api/result.h"

namespace trov_core_api {

// How a failed attempt is classified. The order is the accepted-list order.
enum class ErrorClass : uint8_t { Conn, Timeout, Http, Cancelled, Other };
std::string_view to_string(ErrorClass c);
std::optional<ErrorClass> error_class_from_string(std::string_view s);

enum class BreakerState : uint8_t { Closed, Open, HalfOpen };
std::string_view to_string(BreakerState s);

// The envelope of one intercepted call.
struct Request {
  uint32_t v = 1;
  std::string target;
  std::string op;
  bool idempotent = false;
  std::optional<std::string> args_hash;
};

// Reads a Request from a JSON value (after the converter has run). An object
// without `idempotent` reads as idempotent false; the error is the reader's reason
// text, which the caller wraps as "request envelope invalid: {reason}".
Result<Request, std::string> read_request(Json value);

// A payload in a representation of the embedding program's own (the Python
// module's checked copy of what the effect returned, keys already sorted), carried
// through the core untouched and turned into JSON only when a layer needs its JSON
// form (the poll judge, a cache store, the journal).
class ForeignPayload {
 public:
  virtual ~ForeignPayload() = default;
  // The JSON form. The value was checked when it was made, so this cannot fail.
  virtual Json to_json() const = 0;
  // The representation's own object, for the module that made it (which knows its
  // type): cheaper than asking the type system which payload this is.
  virtual void* native() const { return nullptr; }
};

// A success payload, as JSON or in a foreign representation.
class Payload {
 public:
  Payload() = default;
  Payload(Json json) : json_(std::move(json)) {}  // NOLINT: a JSON value is a payload
  explicit Payload(std::shared_ptr<const ForeignPayload> foreign) : foreign_(std::move(foreign)) {}

  // The foreign form, or null for a JSON payload.
  const std::shared_ptr<const ForeignPayload>& foreign() const { return foreign_; }

  // A JSON value shared with others (the response cache's entries): never copied,
  // never changed.
  explicit Payload(std::shared_ptr<const Json> shared) : shared_(std::move(shared)) {}

  // The JSON form, made from the foreign one on first use. A payload belongs to one
  // call at a time, so this needs no lock.
  const Json& json() const {
    if (shared_) return *shared_;
    if (foreign_ && !converted_) {
      json_ = foreign_->to_json();
      converted_ = true;
    }
    return json_;
  }

  // The JSON form as a shared value, for keeping beyond this call: made (moved out
  // of this payload, which then reads it from the shared value) on first use. The
  // foreign form, if any, stays.
  std::shared_ptr<const Json> share() {
    if (!shared_) {
      json();
      shared_ = std::make_shared<const Json>(std::move(json_));
      json_ = Json();
    }
    return shared_;
  }

 private:
  mutable Json json_;
  mutable bool converted_ = false;
  std::shared_ptr<const ForeignPayload> foreign_;
  std::shared_ptr<const Json> shared_;
};

struct AttemptOk {
  Payload payload;
};

struct AttemptError {
  ErrorClass cls = ErrorClass::Other;
  std::optional<uint16_t> http_status;
  std::optional<uint64_t> retry_after_ms;
  std::string message;
  std::optional<Json> original;
};

using AttemptResult = std::variant<AttemptOk, AttemptError>;

// Reads what an effect returned. Never fails: a value that does not fit becomes an
// error of class "other" whose message is
// "effect result is not a valid attempt result: {reason}".
AttemptResult read_attempt_result(Json value);

// The attempt error of an effect that could not be turned into a value at all.
AttemptError other_attempt_error(std::string message);

// The attempt error of an attempt the engine stopped waiting for at its deadline:
// class "timeout", "no response within {ms}ms".
AttemptError deadline_attempt_error(uint64_t timeout_ms);

struct OutcomeError {
  ErrorCode code = ErrorCode::E040;
  ErrorClass cls = ErrorClass::Other;
  std::optional<uint16_t> http_status;
  std::string message;
  std::optional<Json> original;
};

struct Outcome {
  uint32_t v = 1;
  bool ok = false;  // `result`: "ok" when true, "error" otherwise
  std::optional<Payload> payload;
  std::optional<OutcomeError> error;
  uint32_t attempts = 0;
  bool from_cache = false;
  std::vector<uint64_t> waits_ms;
  bool throttled = false;
  uint64_t throttle_wait_ms = 0;
  BreakerState breaker = BreakerState::Closed;
  std::string trace_id;

  std::string_view result() const { return ok ? "ok" : "error"; }
};

// "t-" and the call number, zero-padded to at least six digits.
std::string format_trace_id(uint64_t call_number);
inline constexpr std::string_view kNestedTraceId = "t-nested";

// The single-attempt outcome of a pass-through (nested) call.
Outcome single_attempt_outcome(AttemptResult attempt);

// Names the feed line of a call's call_start event; printed "{run}#{seq}".
struct TraceRef {
  std::string run;
  uint64_t seq = 0;
  std::string display() const;
};

// Appends " trace: trov trace {run}#{seq}" (after a "." when the message does not
// already end with one) when a trace reference is present.
std::string with_trace_ref(std::string message, const std::optional<TraceRef>& trace);

// The terminal error of an attempt loop for codes E010, E011, E014 and E015,
// composed from the code's template, right-trimmed, with the trace suffix.
OutcomeError terminal_attempt_error(std::string_view op, const std::optional<TraceRef>& trace,
                                    ErrorCode code, const AttemptError& failed,
                                    uint32_t attempt, uint32_t max_attempts);

}  // namespace trov_core_api

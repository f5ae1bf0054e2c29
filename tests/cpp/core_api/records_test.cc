#include "trov_core_api/records.h"

#include <gtest/gtest.h>

#include "trov_core_api/error_code.h"

namespace trov_core_api {
namespace {

TEST(ErrorCodeTest, EveryCodeRoundTripsThroughItsString) {
  ASSERT_EQ(std::size(kAllErrorCodes), 18u);
  for (ErrorCode c : kAllErrorCodes) {
    auto s = to_string(c);
    EXPECT_EQ(s.size(), 9u);
    EXPECT_EQ(error_code_from_string(s), c) << s;
  }
  for (const char* unused : {"TROV-E002", "TROV-E005", "TROV-E013", "TROV-E020", "TROV-E033"}) {
    auto c = error_code_from_string(unused);
    ASSERT_TRUE(c.has_value()) << unused;
    EXPECT_EQ(to_string(*c), unused);
  }
  EXPECT_FALSE(error_code_from_string("TROV-E099").has_value());
  EXPECT_EQ((TrovError{ErrorCode::E003, "x"}.display()), "TROV-E003: x");
}

TEST(RequestTest, Decoding) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {R"({"v":1,"target":"t","op":"GET x"})", nullptr},
      {R"({"v":1,"target":"t","op":"o","extra":[1,2],"args_hash":null})", nullptr},
      {R"({"v":1,"target":"t","op":"o","idempotent":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"v":1,"target":"t"})", "missing field `op`"},
      {R"({"target":"t","op":"o"})", "missing field `v`"},
      {R"({"v":-1,"target":"t","op":"o"})", "invalid value: integer `-1`, expected u32"},
      {R"({"v":4294967296,"target":"t","op":"o"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1.0,"target":"t","op":"o"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"v":1,"target":5,"op":"o"})", "invalid type: integer `5`, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct Request"},
  };
  for (const auto& c : cases) {
    auto r = read_request(Json::parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  auto r = read_request(Json::parse(R"({"v":2,"target":"t","op":"o","args_hash":"h"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->v, 2u);
  EXPECT_FALSE(r->idempotent);
  EXPECT_EQ(r->args_hash, "h");
}

TEST(AttemptResultTest, ReadingNeverFails) {
  auto ok = read_attempt_result(Json::parse(R"({"status":"ok","payload":{"b":1,"a":2}})"));
  ASSERT_TRUE(std::holds_alternative<AttemptOk>(ok));
  EXPECT_EQ(std::get<AttemptOk>(ok).payload.json().dump(), R"({"a":2,"b":1})");

  auto e = read_attempt_result(Json::parse(
      R"({"status":"error","class":{"http":null},"http_status":503,"retry_after_ms":7,"original":{"x":1}})"));
  ASSERT_TRUE(std::holds_alternative<AttemptError>(e));
  const auto& err = std::get<AttemptError>(e);
  EXPECT_EQ(err.cls, ErrorClass::Http);
  EXPECT_EQ(err.http_status, 503);
  EXPECT_EQ(err.retry_after_ms, 7u);
  EXPECT_EQ(err.message, "");
  EXPECT_EQ(err.original->dump(), R"({"x":1})");

  const std::pair<const char*, const char*> bad[] = {
      {R"({"status":"ok"})", "missing field `payload`"},
      {R"({"payload":1})", "missing field `status`"},
      {R"({"status":"maybe"})", "unknown variant `maybe`, expected `ok` or `error`"},
      {R"({"status":"error","class":"boom"})",
       "unknown variant `boom`, expected one of `conn`, `timeout`, `http`, `cancelled`, `other`"},
      {R"({"status":"error","class":"http","http_status":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"(42)", "invalid type: integer `42`, expected internally tagged enum AttemptResult"},
  };
  for (auto [json, reason] : bad) {
    auto r = read_attempt_result(Json::parse(json));
    ASSERT_TRUE(std::holds_alternative<AttemptError>(r)) << json;
    const auto& ae = std::get<AttemptError>(r);
    EXPECT_EQ(ae.cls, ErrorClass::Other);
    EXPECT_FALSE(ae.http_status || ae.retry_after_ms || ae.original);
    EXPECT_EQ(ae.message, std::string("effect result is not a valid attempt result: ") + reason);
  }
}

TEST(OutcomeTest, TraceIdsArePaddedToAtLeastSixDigits) {
  EXPECT_EQ(format_trace_id(1), "t-000001");
  EXPECT_EQ(format_trace_id(999999), "t-999999");
  EXPECT_EQ(format_trace_id(1000000), "t-1000000");
}

TEST(OutcomeTest, TraceIdsFitTheLargestCallNumber) {
  EXPECT_EQ(format_trace_id(UINT64_MAX), "t-18446744073709551615");
}

TEST(OutcomeTest, SingleAttemptOutcome) {
  AttemptError e;
  e.cls = ErrorClass::Http;
  e.http_status = 500;
  e.retry_after_ms = 10;
  e.message = "boom";
  auto o = single_attempt_outcome(e);
  EXPECT_EQ(o.trace_id, "t-nested");
  EXPECT_EQ(o.attempts, 1u);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, ErrorCode::E015);
  EXPECT_EQ(o.error->message, "boom");
  EXPECT_EQ(o.error->http_status, 500);
  auto ok = single_attempt_outcome(AttemptOk{Json(3)});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.payload->json(), Json(3));
}

TEST(OutcomeTest, TerminalMessages) {
  AttemptError http;
  http.cls = ErrorClass::Http;
  http.http_status = 503;
  AttemptError conn;
  conn.cls = ErrorClass::Conn;
  conn.message = "refused";
  // Trailing white space is Unicode's: no-break and ideographic spaces go too.
  AttemptError padded;
  padded.cls = ErrorClass::Other;
  padded.message = "boom \xC2\xA0\xE3\x80\x80\n";
  AttemptError timeout = deadline_attempt_error(2000);
  EXPECT_EQ(timeout.cls, ErrorClass::Timeout);
  TraceRef trace{"r1", 7};
  struct Case {
    ErrorCode code;
    const AttemptError* err;
    uint32_t n, max;
    bool traced;
    const char* text;
  };
  const Case cases[] = {
      {ErrorCode::E015, &http, 1, 3, false, "GET x failed (http 503); error class is not retryable per policy."},
      {ErrorCode::E015, &http, 1, 3, true,
       "GET x failed (http 503); error class is not retryable per policy. trace: trov trace r1#7"},
      {ErrorCode::E010, &conn, 3, 3, true, "GET x failed 3/3 attempts (last: conn). refused. trace: trov trace r1#7"},
      {ErrorCode::E014, &conn, 1, 3, false,
       "GET x failed (conn). Not retried: call is not idempotent \xE2\x80\x94 observed, not retried. refused"},
      {ErrorCode::E011, &timeout, 3, 3, false,
       "GET x exceeded its policy timeout on attempt 3/3. no response within 2000ms"},
      {ErrorCode::E015, &padded, 1, 3, true,
       "GET x failed (other); error class is not retryable per policy. boom. trace: trov trace r1#7"},
  };
  for (const auto& c : cases) {
    auto e = terminal_attempt_error("GET x", c.traced ? std::optional(trace) : std::nullopt, c.code,
                                    *c.err, c.n, c.max);
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.http_status, c.err->http_status);
  }
}

}  // namespace
}  // namespace trov_core_api

#include "trovrun_core/engine/detail/poll.h"

#include <gtest/gtest.h>

namespace trovrun_core::engine {
namespace {

using trov_core_api::Json;
using trov_core_api::PollPolicy;
using trov_core_api::Request;

TEST(Base64, DecodesCanonicalStandardBase64) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"AA==", std::string(1, '\0')},
      // Not canonical or not standard.
      {"Zg", std::nullopt},       // padding missing
      {"Zg=", std::nullopt},      // length not a multiple of four
      {"Zh==", std::nullopt},     // non-zero bits after the last byte
      {"Zm9=", std::nullopt},     // likewise, one pad
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"Zm=v", std::nullopt},
      {"-_-_", std::nullopt},      // URL-safe alphabet
      {"Zm9v\n", std::nullopt},
      {"Zm 9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64(c.in), c.out) << c.in;
}

PollPolicy until_status(std::vector<std::string> terminal = {"done", "failed"}) {
  PollPolicy p;
  p.interval = 1000;
  p.deadline = 10000;
  p.until.field = "state";
  p.until.terminal = std::move(terminal);
  return p;
}

Json envelope(const char* body_b64) {
  return Json{{"status", 200}, {"headers", Json::object()}, {"body_b64", body_b64}};
}

TEST(PollVerdict, JudgesThePayloadOrTheEnvelopeBody) {
  const PollPolicy p = until_status();
  struct Case {
    Json payload;
    PollVerdict verdict;
  };
  const Case cases[] = {
      {Json{{"state", "done"}}, PollVerdict::Terminal},
      {Json{{"state", "failed"}, {"x", 1}}, PollVerdict::Terminal},
      {Json{{"state", "running"}}, PollVerdict::NotTerminal},
      {Json{{"state", "Done"}}, PollVerdict::NotTerminal},  // exact match only
      {Json{{"state", 3}}, PollVerdict::NotTerminal},       // not a string
      {Json{{"state", nullptr}}, PollVerdict::NotTerminal},
      {Json{{"other", "done"}}, PollVerdict::NotJudgeable},
      {Json{{"nested", {{"state", "done"}}}}, PollVerdict::NotJudgeable},  // top level only
      {Json::object(), PollVerdict::NotJudgeable},
      {Json::array({1}), PollVerdict::NotJudgeable},
      {Json("done"), PollVerdict::NotJudgeable},
      // HTTP envelopes: {"state":"done"} and {"state":"queued"}.
      {envelope("eyJzdGF0ZSI6ImRvbmUifQ=="), PollVerdict::Terminal},
      {envelope("eyJzdGF0ZSI6InF1ZXVlZCJ9"), PollVerdict::NotTerminal},
      {Json{{"body_b64", "eyJzdGF0ZSI6ImRvbmUifQ=="}}, PollVerdict::Terminal},
      // An envelope's own top-level field is not looked at.
      {Json{{"status", 200}, {"headers", {}}, {"state", "done"}}, PollVerdict::NotJudgeable},
      {Json{{"status", 200}, {"headers", {}}, {"body_b64", 5}}, PollVerdict::NotJudgeable},
      {envelope("eyJzdGF0ZSI6ImRvbmUifQ"), PollVerdict::NotJudgeable},  // unpadded
      {envelope("WzFd"), PollVerdict::NotJudgeable},                    // [1]
      {envelope("e30="), PollVerdict::NotJudgeable},                    // {} lacks the field
      {envelope("bm90IGpzb24="), PollVerdict::NotJudgeable},            // "not json"
      {envelope("/w=="), PollVerdict::NotJudgeable},                    // a lone 0xff byte
      // Bytes that are not strictly JSON: a NUL does not end the text, nor is a
      // byte order mark skipped.
      {envelope("eyJzdGF0ZSI6InF1ZXVlZCJ9AA=="), PollVerdict::NotJudgeable},
      {envelope("eyJzdGF0ZSI6InF1ZXVlZCJ9ACBqdW5r"), PollVerdict::NotJudgeable},
      {envelope("77u/eyJzdGF0ZSI6InF1ZXVlZCJ9"), PollVerdict::NotJudgeable},
      // "status" alone is an ordinary payload.
      {Json{{"status", "x"}, {"state", "done"}}, PollVerdict::Terminal},
  };
  for (const Case& c : cases) EXPECT_EQ(poll_verdict(p, c.payload), c.verdict) << c.payload.dump();
}

TEST(PollApplies, OnlyIdempotentGetAndHead) {
  struct Case {
    const char* op;
    bool idempotent;
    bool applies;
  };
  const Case cases[] = {
      {"GET /jobs/1", true, true}, {"HEAD /x", true, true},   {"GET /jobs/1", false, false},
      {"GET", true, false},        {"get /x", true, false},   {"GET\t/x", true, false},
      {"POST /x", true, false},    {"GETX /x", true, false},  {"", true, false},
  };
  for (const Case& c : cases) {
    Request r;
    r.op = c.op;
    r.idempotent = c.idempotent;
    EXPECT_EQ(poll_applies(r), c.applies) << c.op;
  }
}

}  // namespace
}  // namespace trovrun_core::engine

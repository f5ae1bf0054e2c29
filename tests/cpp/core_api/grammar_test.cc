/*
 * Checks the literal grammars with tables of input text and expected outcome. Durations, rates,
 * retry conditions, journal locations and retry schedules are parsed, and each case checks either
 * the value or that the failure keeps the raw input, the kind name and the exact display text.
 * Parsed schedules are then asked, through wait_and_jitter, for the wait before retry n. That
 * covers hand-off between upTo-bounded segments, rounding, saturation at kMaxU64, and infinite or
 * NaN products. Every ASSERT on ok() comes before the result is dereferenced, so a wrong outcome
 * stops the test there.
 */
#include "trov_core_api/grammar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace trov_core_api {
namespace {

using K = Condition::Kind;

// An accepted literal is an unsigned decimal count directly followed by a lower-case unit among
// ms, s, m and h, converted to milliseconds: 5m is 5 × 60000 = 300000. Surrounding white space is
// trimmed. White space inside, a sign, a fraction, a missing count or unit, or any other unit
// spelling fails.
TEST(DurationTest, Literals) {
  struct Case {
    std::string input;
    std::optional<DurationMs> value;  // nullopt: fails
  };
  // The last two cases reach u64 overflow by two paths: a count whose digits exceed
  // 18446744073709551615 itself, and a count that fits but whose product with the unit (× 1000 for
  // s) does not. Both must fail rather than wrap.
  const Case cases[] = {
      {" 30s ", 30000},
      {"0ms", 0},
      {"0s", 0},
      {"500ms", 500},
      {"5m", 300000},
      {"1h", 3600000},
      {"\u00a0\t2s\u3000", 2000},  // Unicode white space is trimmed too
      {"18446744073709551615ms", 18446744073709551615ull},
      {"30 s", std::nullopt},
      {"30S", std::nullopt},
      {"1.5s", std::nullopt},
      {"+5s", std::nullopt},
      {"-5s", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"5sec", std::nullopt},
      {"18446744073709551616ms", std::nullopt},  // number beyond u64
      {"18446744073709551615s", std::nullopt},   // product beyond u64: rejected
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.input);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.input;
      EXPECT_EQ(*r, *c.value) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      // A failure keeps the input exactly as passed, names its kind duration and carries no
      // detail, which is what selects the unparseable wording in display().
      EXPECT_EQ(r.error().input, c.input);
      EXPECT_EQ(r.error().what, "duration");
      EXPECT_FALSE(r.error().detail.has_value());
    }
  }
}

TEST(ParseErrorTest, DisplayQuotesTheInputWithEscapes) {
  struct Case {
    ParseError error;
    const char* text;
  };
  // The fourth input is built with an explicit length of 13 so the string keeps the NUL and the g
  // after it; a plain C string would end at the NUL.
  const Case cases[] = {
      {{"1.5s", "duration", std::nullopt}, R"(unparseable duration literal: "1.5s")"},
      {{" 30 s ", "duration", std::nullopt}, R"(unparseable duration literal: " 30 s ")"},
      {{"0", "poll.interval", "must be a nonzero duration"},
       "invalid poll.interval literal: \"0\" \u2014 must be a nonzero duration"},
      {{std::string("a\\b\"c\td\re\nf\0g", 13), "rate", std::nullopt},
       R"(unparseable rate literal: "a\\b\"c\td\re\nf\0g")"},
      {{"\x01\x7f\u00a0\u200b", "rate", std::nullopt},
       R"(unparseable rate literal: "\u{1}\u{7f}\u{a0}\u{200b}")"},
      // Format characters of every plane are escaped, not shown raw.
      {{"\u0890\u08e2\U000110cd\U00013430\U0001343f", "rate", std::nullopt},
       R"(unparseable rate literal: "\u{890}\u{8e2}\u{110cd}\u{13430}\u{1343f}")"},
      {{"caf\u00e9 \u65e5\u672c", "rate", std::nullopt},
       "unparseable rate literal: \"caf\u00e9 \u65e5\u672c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// A rate is a nonzero count with at most one leading +, a slash, and a unit among s, sec, min, h
// and hour, with white space allowed around the parts. It is stored as a count and a window in
// milliseconds, so 100/hour is Rate{100, 3600000}. Zero, m, ms, a numbered window such as 2s, a
// second slash and a count beyond u64 all fail.
TEST(RateTest, Literals) {
  struct Case {
    const char* input;
    std::optional<Rate> value;
  };
  const Case cases[] = {
      {"5/s", Rate{5, 1000}},
      {" 5 / sec ", Rate{5, 1000}},
      {"+5/min", Rate{5, 60000}},
      {"100/hour", Rate{100, 3600000}},
      {"7/h", Rate{7, 3600000}},
      {"0/s", std::nullopt},
      {"5", std::nullopt},
      {"5/m", std::nullopt},
      {"5/ms", std::nullopt},
      {"5/2s", std::nullopt},
      {"-5/s", std::nullopt},
      {"++5/s", std::nullopt},
      {"/s", std::nullopt},
      {"5/s/s", std::nullopt},
      {"18446744073709551616/s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_rate(c.input);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.input;
      EXPECT_EQ(*r, *c.value) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      // Rate failures carry no detail, so the display is the unparseable form with the input
      // echoed as given.
      EXPECT_EQ(r.error().display(), "unparseable rate literal: \"" + std::string(c.input) + "\"");
    }
  }
}

// Conditions are matched exactly, with no trimming and no case folding. They are the words conn,
// timeout, cancelled and other, the classes 4xx and 5xx, or a three-digit status from 100 to 599
// without a leading zero or sign, which becomes http_status.
TEST(ConditionTest, Literals) {
  struct Case {
    const char* input;
    std::optional<Condition> value;
  };
  const Case cases[] = {
      {"conn", Condition::of(K::Conn)},
      {"timeout", Condition::of(K::Timeout)},
      {"cancelled", Condition::of(K::Cancelled)},
      {"other", Condition::of(K::Other)},
      {"4xx", Condition::of(K::Class4xx)},
      {"5xx", Condition::of(K::Class5xx)},
      {"429", Condition::http_status(429)},
      {"500", Condition::http_status(500)},
      {"100", Condition::http_status(100)},
      {"599", Condition::http_status(599)},
      {"99", std::nullopt},
      {"099", std::nullopt},
      {"600", std::nullopt},
      {"4XX", std::nullopt},
      {" conn", std::nullopt},
      {"Conn", std::nullopt},
      {"", std::nullopt},
      {"+42", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_condition(c.input);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.input;
      EXPECT_EQ(*r, *c.value) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().display(),
                "unparseable retry condition literal: \"" + std::string(c.input) + "\"");
    }
  }
}

TEST(JournalLocationTest, Literals) {
  for (const char* ok : {"file:x", "file:/tmp/j.db", "postgres://x", "postgres://u:p@h/db"}) {
    auto r = parse_journal_location(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(r->location, ok);
  }
  for (const char* bad : {"file:", "postgres://", "postgresql://h/db", "FILE:x", "/tmp/j.db",
                          " file:x", ""}) {
    auto r = parse_journal_location(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(),
              "unparseable journal location literal: \"" + std::string(bad) + "\"");
  }
  auto file = parse_journal_location("file:journal/j.db");
  EXPECT_TRUE(file->is_file());
  EXPECT_FALSE(file->is_postgres());
  EXPECT_EQ(file->file_path(), "journal/j.db");
  EXPECT_TRUE(parse_journal_location("postgres://h")->is_postgres());
}

// Builds a one-segment schedule with no upTo bound, the shape a bare exp(...) or fixed(...)
// literal parses to.
Schedule one(SchedulePrimary p) { return Schedule{{ScheduleSegment{std::nullopt, p}}}; }

// exp takes a base duration, a factor written x<number>, an optional max cap and an optional
// jitter flag, separated by commas with any white space. Without max the cap is kMaxU64, and a
// repeated max keeps the last. The factor is read as a floating-point number, so negative, .5e1,
// overflowing (1e999 to HUGE_VAL) and Infinity spellings are accepted. A chain `a upTo d andThen
// b` stores d in milliseconds on segment a and leaves the final segment unbounded.
TEST(ScheduleTest, ValidLiterals) {
  struct Case {
    const char* input;
    Schedule value;
  };
  const Case cases[] = {
      {"exp(200ms, x2, max 30s, jitter)", Schedule::default_schedule()},
      {"exp(200ms,x2,max 30s,jitter)", Schedule::default_schedule()},
      {"  exp(200ms,\tx2,   max 30s, jitter)\n", Schedule::default_schedule()},
      {"exp(200ms,x1.5)", one(Exp{200, 1.5, kMaxU64, false})},
      {"exp(1s, x2, max 1s, max 3s)", one(Exp{1000, 2.0, 3000, false})},  // last max wins
      {"exp(1s, x-2)", one(Exp{1000, -2.0, kMaxU64, false})},
      {"exp(1s, x.5e1)", one(Exp{1000, 5.0, kMaxU64, false})},
      {"exp(1s, x1e999)", one(Exp{1000, HUGE_VAL, kMaxU64, false})},
      {"exp(1s, xInfinity)", one(Exp{1000, HUGE_VAL, kMaxU64, false})},
      {"fixed(5s)", one(Fixed{5000})},
      {"fixed(5s) upTo 20s andThen exp(1s, x2)",
       Schedule{{ScheduleSegment{20000, Fixed{5000}},
                 ScheduleSegment{std::nullopt, Exp{1000, 2.0, kMaxU64, false}}}}},
      {"exp(100ms, x2, max 10s, jitter) upTo 1m andThen fixed(30s)",
       Schedule{{ScheduleSegment{60000, Exp{100, 2.0, 10000, true}},
                 ScheduleSegment{std::nullopt, Fixed{30000}}}}},
      {"fixed(1s)\tupTo  5s \t andThen\t\tfixed(2s)",
       Schedule{{ScheduleSegment{5000, Fixed{1000}}, ScheduleSegment{std::nullopt, Fixed{2000}}}}},
  };
  for (const auto& c : cases) {
    auto r = parse_schedule(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().display();
    EXPECT_EQ(*r, c.value) << c.input;
  }
  // NaN is checked apart from the table because NaN never compares equal to itself, so EXPECT_EQ
  // could not match it.
  auto nan = parse_schedule("exp(1s, xNaN)");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(std::get<Exp>(nan->segments[0].primary).factor));
}

// Literals the grammar rejects report the unparseable form. Literals that parse but break the upTo
// rule, with a bounded last segment or an unbounded earlier one, report the invalid form with the
// long detail. Both keep the raw input and the kind name schedule.
TEST(ScheduleTest, InvalidLiterals) {
  const std::string up_to_detail =
      "`upTo` must bound every segment except the last, and never the last (an unbounded "
      "segment never hands off; a bounded tail would leave attempts without a wait \u2014 cap "
      "total retrying with `attempts`)";
  struct Case {
    const char* input;
    bool bounds;  // fails the upTo bounds check rather than the grammar
  };
  const Case cases[] = {
      {"exp(200ms, x2, max30s)", false},
      {"exp(200ms)", false},
      {"exp(200ms, 2)", false},
      {"exp(200ms, x)", false},
      {"exp(200ms, x2,)", false},
      {"exp(200ms, x2, jit)", false},
      {"exp(200ms, x2, jitter, bogus)", false},
      {"exp(1.5s, x2)", false},
      {"exp(1s, x1e)", false},
      {"exp(1s, x.)", false},
      {"exp 1s", false},
      {"fixed()", false},
      {"fixed(5)", false},
      {"fixed(5s", false},
      {"", false},
      {"   ", false},
      {"fixed(5s) andThen", false},
      {"andThen fixed(5s)", false},
      {"fixed(1s) andThen andThen fixed(2s)", false},
      {"upTo 5s", false},
      {"fixed(5s) upTo", false},
      {"fixed(5s) upTo 5 andThen fixed(1s)", false},
      {"fixed(5s) upTo 5s 6s andThen fixed(1s)", false},
      {"fixed(5s) upTo 20s", true},
      {"fixed(5s) andThen fixed(1s)", true},
      {"fixed(5s) upTo 1s andThen fixed(1s) andThen fixed(2s)", true},
  };
  for (const auto& c : cases) {
    auto r = parse_schedule(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().input, c.input);
    EXPECT_EQ(r.error().what, "schedule");
    if (c.bounds) {
      EXPECT_EQ(r.error().display(),
                "invalid schedule literal: \"" + std::string(c.input) + "\" \u2014 " + up_to_detail);
    } else {
      EXPECT_EQ(r.error().display(),
                "unparseable schedule literal: \"" + std::string(c.input) + "\"");
    }
  }
}

// For exp, the wait for the k-th use of a segment is base × factor^(k−1), rounded, capped at max,
// and carrying the segment's jitter flag; n=0 answers like n=1. A segment keeps serving while the
// waits so far plus its next wait stay within its upTo bound. With exp(1s, x2) upTo 5s, retries 1
// and 2 total 3000, and a third wait of 4000 would reach 7000, so retry 3 hands off to fixed(10s).
TEST(ScheduleTest, WaitsAndHandOff) {
  struct Case {
    const char* schedule;
    std::vector<std::pair<uint32_t, ScheduleWait>> waits;  // n -> expected
  };
  // Worked values: x1.5 gives 1.5, 2.25 and 3.375 ms, rounded to 2, 2 and 3. x-2 gives −2000 at
  // retry 2, which becomes 0. 1000 × 1e300 exceeds u64 and saturates, and xinf at retry 1 uses
  // factor^0 = 1. In the three-segment case fixed(5s) would already pass 2s, so retry 2 goes on to
  // exp. A 0ms total stays within a 0ms bound, so fixed(0ms) keeps serving.
  const Case cases[] = {
      {"exp(200ms, x2, max 30s, jitter)",
       {{0, {200, true}},
        {1, {200, true}},
        {2, {400, true}},
        {3, {800, true}},
        {4, {1600, true}},
        {5, {3200, true}},
        {8, {25600, true}},
        {9, {30000, true}},
        {1000, {30000, true}}}},
      {"exp(1s, x2, max 3s)", {{1, {1000, false}}, {2, {2000, false}}, {3, {3000, false}},
                               {4, {3000, false}}}},
      {"exp(1s, x2, jitter) upTo 5s andThen fixed(10s)",
       {{1, {1000, true}}, {2, {2000, true}}, {3, {10000, false}}, {4, {10000, false}},
        {50, {10000, false}}}},
      // A hand-off whose first wait already exceeds the next bound moves on again.
      {"fixed(1s) upTo 1s andThen fixed(5s) upTo 2s andThen exp(7s, x3)",
       {{1, {1000, false}}, {2, {7000, false}}, {3, {21000, false}}}},
      // Uses of a segment count from its entry: exp restarts at its base.
      {"fixed(1s) upTo 2s andThen exp(100ms, x10)",
       {{2, {1000, false}}, {3, {100, false}}, {4, {1000, false}}, {5, {10000, false}}}},
      // Rounding halves away from zero.
      {"exp(1ms, x1.5)", {{1, {1, false}}, {2, {2, false}}, {3, {2, false}}, {4, {3, false}}}},
      // Powers that overflow to infinity take the cap, or saturate without one.
      {"exp(1s, x1e300, max 1h)", {{3, {3600000, false}}}},
      {"exp(1s, x1e300)", {{2, {kMaxU64, false}}, {3, {kMaxU64, false}}}},
      {"exp(1s, xinf)", {{1, {1000, false}}, {2, {kMaxU64, false}}}},
      // Negative factors give 0 for odd powers.
      {"exp(1s, x-2)", {{1, {1000, false}}, {2, {0, false}}, {3, {4000, false}}}},
      // 0 * inf is not a number: the cap.
      {"exp(0ms, xinf, max 9s)", {{1, {0, false}}, {2, {9000, false}}}},
      {"fixed(0ms) upTo 0ms andThen fixed(1s)", {{1, {0, false}}, {2, {0, false}}}},
  };
  for (const auto& c : cases) {
    auto s = parse_schedule(c.schedule);
    ASSERT_TRUE(s.ok()) << c.schedule;
    for (const auto& [n, expected] : c.waits) {
      EXPECT_EQ(s->wait_and_jitter(n), expected) << c.schedule << " n=" << n;
    }
  }
}

TEST(ScheduleTest, TotalsSaturateInsteadOfWrapping) {
  // Two near-maximal waits would wrap a 64-bit total back below the bound and keep
  // the first segment forever; saturation makes it hand off.
  Schedule s{{ScheduleSegment{kMaxU64 - 1, Fixed{kMaxU64 - 10}},
              ScheduleSegment{std::nullopt, Fixed{7}}}};
  // The first wait, kMaxU64 − 10, is within the bound kMaxU64 − 1, so the first segment serves
  // retry 1.
  EXPECT_EQ(s.wait_and_jitter(1).wait_ms, kMaxU64 - 10);
  // A second kMaxU64 − 10 saturates the total at kMaxU64, past the bound, so retry 2 takes
  // Fixed{7}.
  EXPECT_EQ(s.wait_and_jitter(2).wait_ms, 7u);
}

// For retry UINT32_MAX, the fixed segment serves ten retries (10 × 1s meets the 10s bound) and the
// exp segment serves the rest. 2 raised to so large a power is far past the 1m cap, so the answer
// is 60000 with the exp segment's jitter.
TEST(ScheduleTest, LargeRetryNumbersAreCheap) {
  auto s = parse_schedule("fixed(1s) upTo 10s andThen exp(1ms, x2, max 1m, jitter)");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->wait_and_jitter(UINT32_MAX), (ScheduleWait{60000, true}));
}

}  // namespace
}  // namespace trov_core_api

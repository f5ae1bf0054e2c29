#include "trov_journal/convert.h"

#include <gtest/gtest.h>

#include <limits>

#include "trov_journal/error.h"

namespace trov_journal {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

TEST(JournalErrorTest, DisplayTexts) {
  EXPECT_EQ(Error(SqliteFailure{5, "database is locked"}).display(),
            "journal storage error: database is locked");
  EXPECT_EQ(Error(PostgresFailure{"connection refused"}).display(),
            "journal storage error: connection refused");
  EXPECT_EQ(Error(WorkerGone{}).display(), "journal connection worker thread is no longer running");
  EXPECT_EQ(Error(WorkerSpawn{"Resource temporarily unavailable"}).display(),
            "could not spawn a journal connection worker thread: Resource temporarily unavailable");
  EXPECT_EQ(corrupt_text("steps.kind", "Effect").display(),
            "journal column `steps.kind` holds a value outside the schema contract: \"Effect\"");
  EXPECT_EQ(corrupt("steps.attempt", -1).display(),
            "journal column `steps.attempt` holds a value outside the schema contract: \"-1\"");
  EXPECT_EQ((SqliteFailure{2067, ""}.primary_code()), 19);  // SQLITE_CONSTRAINT_UNIQUE
}

TEST(JournalStoredTextTest, EveryValueRoundTripsAndNothingElseParses) {
  for (auto s : {FlowStatus::Running, FlowStatus::Completed, FlowStatus::Failed, FlowStatus::Dead}) {
    EXPECT_EQ(*flow_status_from_db(to_db(s)), s);
  }
  for (auto s : {StepStatus::Ok, StepStatus::Error, StepStatus::Running}) {
    EXPECT_EQ(*step_status_from_db(to_db(s)), s);
  }
  for (auto k : {StepKind::Effect, StepKind::Time, StepKind::Random, StepKind::Subprocess,
                 StepKind::Marker}) {
    EXPECT_EQ(*step_kind_from_db(to_db(k)), k);
  }
  EXPECT_EQ(to_db(FlowStatus::Completed), "completed");
  EXPECT_EQ(to_db(StepStatus::Running), "running");
  EXPECT_EQ(to_db(StepKind::Subprocess), "subprocess");
  EXPECT_EQ(to_db(ErrorClass::Cancelled), "cancelled");
  EXPECT_EQ(*error_class_from_db("timeout"), ErrorClass::Timeout);

  EXPECT_EQ(flow_status_from_db("Running").error(), corrupt_text("flows.status", "Running"));
  EXPECT_EQ(step_status_from_db("").error(), corrupt_text("steps.outcome", ""));
  EXPECT_EQ(step_kind_from_db("effect ").error(), corrupt_text("steps.kind", "effect "));
  EXPECT_EQ(error_class_from_db("CONN").error(), corrupt_text("steps.error_class", "CONN"));
}

StepRowData good_step_row() {
  return StepRowData{.kind = "effect",
                     .attempt = 2,
                     .outcome = "error",
                     .payload = Bytes{1, 2},
                     .error_class = "http",
                     .started_at = -5,
                     .ended_at = 7};
}

TEST(JournalStepFromRowTest, ConvertsAGoodRow) {
  auto step = step_from_row(good_step_row());
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, (StepOutcome{.kind = StepKind::Effect,
                                .attempt = 2,
                                .status = StepStatus::Error,
                                .payload = Bytes{1, 2},
                                .error_class = ErrorClass::Http,
                                .started_at = -5,
                                .ended_at = 7}));
  auto bare = good_step_row();
  bare.error_class.reset();
  bare.payload.reset();
  bare.ended_at.reset();
  bare.attempt = 4294967295;
  auto b = step_from_row(bare);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->attempt, 4294967295u);
  EXPECT_FALSE(b->error_class || b->payload || b->ended_at);
}

TEST(JournalStepFromRowTest, ReportsTheFirstBadColumnInCheckOrder) {
  // Each case spoils the named column and every column checked after it, so
  // only the check order decides which one is reported.
  struct Case {
    const char* name;
    void (*spoil)(StepRowData&);
    Error expected;
  };
  const Case cases[] = {
      {"error_class first",
       [](StepRowData& r) {
         r.error_class = "boom";
         r.kind = "Effect";
         r.attempt = -1;
         r.outcome = "done";
       },
       corrupt_text("steps.error_class", "boom")},
      {"then kind",
       [](StepRowData& r) {
         r.kind = "Effect";
         r.attempt = -1;
         r.outcome = "done";
       },
       corrupt_text("steps.kind", "Effect")},
      {"then attempt below range",
       [](StepRowData& r) {
         r.attempt = -1;
         r.outcome = "done";
       },
       corrupt("steps.attempt", -1)},
      {"then attempt above range",
       [](StepRowData& r) {
         r.attempt = 4294967296;
         r.outcome = "done";
       },
       corrupt("steps.attempt", 4294967296)},
      {"then outcome", [](StepRowData& r) { r.outcome = "done"; },
       corrupt_text("steps.outcome", "done")},
  };
  for (const auto& c : cases) {
    auto row = good_step_row();
    c.spoil(row);
    auto r = step_from_row(row);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

TEST(JournalFlowFromRowTest, ChecksStatusAndMovesTheRest) {
  FlowRowData row{.flow_id = "f",
                  .entrypoint = "py:m:main",
                  .args_hash = "a",
                  .code_hash = std::nullopt,
                  .status = "dead",
                  .lease_holder = "h",
                  .lease_expires = 9,
                  .created_at = 1,
                  .updated_at = 2};
  auto flow = flow_from_row(row);
  ASSERT_TRUE(flow.ok());
  EXPECT_EQ(*flow, (FlowDescriptor{.flow_id = FlowId("f"),
                                   .entrypoint = "py:m:main",
                                   .args_hash = "a",
                                   .code_hash = std::nullopt,
                                   .status = FlowStatus::Dead,
                                   .lease_holder = "h",
                                   .lease_expires = 9,
                                   .created_at = 1,
                                   .updated_at = 2}));
  row.status = "paused";
  EXPECT_EQ(flow_from_row(row).error(), corrupt_text("flows.status", "paused"));
}

TEST(JournalToI64Test, ConvertsUpToTheSignedMaximum) {
  EXPECT_EQ(*to_i64("seq", 0), 0);
  EXPECT_EQ(*to_i64("seq", uint64_t{kI64Max}), kI64Max);
  EXPECT_EQ(to_i64("seq", uint64_t{1} << 63).error(), corrupt_text("seq", "9223372036854775808"));
  EXPECT_EQ(to_i64("seq", std::numeric_limits<uint64_t>::max()).error().display(),
            "journal column `seq` holds a value outside the schema contract: "
            "\"18446744073709551615\"");
}

TEST(JournalTtlTest, ExpirySaturatesAtTheSignedMaximum) {
  EXPECT_EQ(expiry_after(1000, TtlMs(500)), 1500);
  EXPECT_EQ(expiry_after(1000, TtlMs(0)), 1000);
  EXPECT_EQ(expiry_after(1000, std::chrono::seconds(2)), 3000);
  EXPECT_EQ(expiry_after(1000, TtlMs(uint64_t{kI64Max} - 1000)), kI64Max);
  EXPECT_EQ(expiry_after(1000, TtlMs(uint64_t{kI64Max} - 999)), kI64Max);
  EXPECT_EQ(expiry_after(1, TtlMs(std::numeric_limits<uint64_t>::max())), kI64Max);
  EXPECT_EQ(expiry_after(-10, TtlMs(std::numeric_limits<uint64_t>::max())), kI64Max - 10);
  // Sub-millisecond parts are dropped by the cast into whole milliseconds.
  EXPECT_EQ(expiry_after(0, std::chrono::duration_cast<TtlMs>(std::chrono::microseconds(1999))),
            1);
}

}  // namespace
}  // namespace trov_journal

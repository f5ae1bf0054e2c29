// Entering flows against a journal that fails on demand, the lease heartbeat, and
// steps whose journal writes fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "scripted_driver.h"
#include "trov_core_api/log.h"
#include "trov_journal/sqlite_journal.h"
#include "trovrun_core/flow/flow.h"

namespace {

using namespace trovrun_core;
using namespace trovrun_core::flow;
using trov_core_api::ErrorCode;
using trov_core_api::Outcome;
using trov_core_api::TrovError;
using trov_journal::Error;
using trov_journal::JournalResult;
using trov_journal::JournalStatus;
using trov_journal::SqliteFailure;
using trov_journal::TtlMs;
namespace log = trov_core_api::log;

// A real journal whose named operations fail while they are listed in `failing`.
class FaultyJournal final : public trov_journal::Journal {
 public:
  FaultyJournal() : inner_(std::move(trov_journal::SqliteJournal::open(":memory:")).value()) {}

  std::set<std::string> failing;
  std::atomic<int> leases{0};

  JournalResult<FlowId> begin_flow(const trov_journal::NewFlow& f) override {
    if (fails("begin_flow")) return injected();
    return inner_->begin_flow(f);
  }
  JournalStatus record_step(const FlowId& id, uint64_t seq, const StepKey& key, const StepOutcome& o) override {
    if (fails(seq == 0 ? "record_counter" : "record_step")) return injected();
    return inner_->record_step(id, seq, key, o);
  }
  JournalResult<std::optional<StepOutcome>> lookup_step(const FlowId& id, uint64_t seq, const StepKey& key) override {
    return inner_->lookup_step(id, seq, key);
  }
  JournalResult<std::optional<trov_journal::KeyedStep>> step_at(const FlowId& id, uint64_t seq) override {
    if (fails(seq == 0 ? "counter_at" : "step_at")) return injected();
    return inner_->step_at(id, seq);
  }
  JournalResult<std::optional<trov_journal::FlowDescriptor>> get_flow(const FlowId& id) override {
    if (fails("get_flow")) return injected();
    return inner_->get_flow(id);
  }
  JournalStatus complete_flow(const FlowId& id, FlowStatus s) override {
    if (fails("complete_flow")) return injected();
    return inner_->complete_flow(id, s);
  }
  JournalResult<std::vector<trov_journal::FlowDescriptor>> incomplete_flows(bool expired) override {
    return inner_->incomplete_flows(expired);
  }
  JournalResult<bool> acquire_lease(const FlowId& id, std::string_view holder, TtlMs ttl) override {
    ++leases;
    if (fails("acquire_lease")) return injected();
    return inner_->acquire_lease(id, holder, ttl);
  }
  JournalStatus put_cache(const trov_journal::CacheKey& k, const Bytes& v, TtlMs ttl) override {
    return inner_->put_cache(k, v, ttl);
  }
  JournalResult<std::optional<Bytes>> get_cache(const trov_journal::CacheKey& k) override {
    return inner_->get_cache(k);
  }
  JournalResult<std::vector<trov_journal::FlowDescriptor>> flows_by_entrypoint(std::string_view e) override {
    return inner_->flows_by_entrypoint(e);
  }

 protected:
  JournalResult<std::vector<std::pair<int64_t, trov_journal::KeyedStep>>> numbered_steps(const FlowId& id,
                                                                                        int64_t from) override {
    if (fails("step_at")) return injected();  // the same reads, in one go
    auto steps = inner_->steps_from(id, from < 0 ? 0 : static_cast<uint64_t>(from));
    if (!steps) return trov_core_api::unexpected(std::move(steps).error());
    std::vector<std::pair<int64_t, trov_journal::KeyedStep>> out;
    for (auto& s : *steps) out.emplace_back(static_cast<int64_t>(s.seq), trov_journal::KeyedStep(s.key, s.outcome));
    return out;
  }

 public:

 private:
  bool fails(const std::string& op) {
    std::lock_guard lock(mu_);
    return failing.count(op) != 0;
  }
  static trov_core_api::Unexpected<Error> injected() { return {Error(SqliteFailure{10, "disk I/O error"})}; }
  std::mutex mu_;
  std::shared_ptr<trov_journal::SqliteJournal> inner_;
};

class Warnings final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::Warn && target == log::kFlow;
  }
  void write(log::Level, std::string_view, std::string_view message, const log::Fields&) override {
    std::lock_guard lock(mu);
    seen.emplace_back(message);
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

struct FlowTest : ::testing::Test {
  std::shared_ptr<engine::EngineClock> clock = std::make_shared<engine::EngineClock>(true);
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>(clock, nullptr);
  std::shared_ptr<FaultyJournal> journal = std::make_shared<FaultyJournal>();
  Warnings warnings;

  FlowTest() { log::set_sink(&warnings); }
  ~FlowTest() override { log::set_sink(nullptr); }

  FlowManager manager(uint64_t lease_ms = 30000, std::string holder = "pid-1") {
    return FlowManager{std::move(holder), TtlMs(lease_ms), 3, engine, journal,
                       std::make_shared<trov_journal::SystemClock>()};
  }
  static FlowIdentity identity() { return FlowIdentity{"main", "h", std::nullopt, std::nullopt}; }

  Outcome step(FlowHandle& flow, const char* target) {
    engine::ScriptedDriver driver(*clock, {trov_core_api::AttemptOk{trov_core_api::Json("v")}}, false);
    trov_core_api::Request request;
    request.target = target;
    request.op = "GET /";
    engine::RootTask<StepResult> task(flow.execute_step(request, driver, std::nullopt));
    task.start();
    return task.take().outcome;
  }
};

TEST_F(FlowTest, EachJournalFailureWhileEnteringNamesItsStep) {
  struct Case {
    const char* op;
    const char* prefix;
  };
  for (const Case& c : {Case{"begin_flow", "begin_flow failed: "}, Case{"get_flow", "get_flow failed: "},
                        Case{"counter_at", "attempt lookup failed: "},
                        Case{"acquire_lease", "acquire_lease failed: "},
                        Case{"record_counter", "attempt-counter record failed: "}}) {
    journal->failing = {c.op};
    auto entered = manager().enter_flow(identity());
    ASSERT_FALSE(entered.ok()) << c.op;
    EXPECT_EQ(entered.error(), (TrovError{ErrorCode::E040, std::string(c.prefix) +
                                                              "journal storage error: disk I/O error"}));
  }
  journal->failing.clear();

  // A failed flow whose reset fails; a flow past its cap whose marking fails.
  ASSERT_TRUE(manager().enter_flow(identity()).ok());
  ASSERT_TRUE(journal->complete_flow(FlowId("main#h#"), FlowStatus::Failed).ok());
  journal->failing = {"complete_flow"};
  EXPECT_EQ(manager().enter_flow(identity()).error().message,
            "reset-to-running failed: journal storage error: disk I/O error");
  journal->failing.clear();
  ASSERT_TRUE(manager().enter_flow(identity()).ok());
  ASSERT_TRUE(manager().enter_flow(identity()).ok());
  journal->failing = {"complete_flow"};
  EXPECT_EQ(manager().enter_flow(identity()).error().message, "mark-dead failed: journal storage error: disk I/O error");

  // Completing reports its failure and still closes the handle.
  journal->failing.clear();
  auto other = manager().enter_flow(FlowIdentity{"other", "h", std::nullopt, std::nullopt});
  ASSERT_TRUE(other.ok());
  journal->failing = {"complete_flow"};
  auto done = (*other)->complete(FlowStatus::Completed);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "complete_flow failed: journal storage error: disk I/O error");
}

TEST_F(FlowTest, HeartbeatRenewsEveryHalfLeaseAndStopsWhenDropped) {
  {
    auto flow = std::move(manager(1).enter_flow(identity())).value();  // renews every millisecond
    const int at_entry = journal->leases.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(journal->leases.load() - at_entry, 10);
    auto dropped = std::chrono::steady_clock::now();
    flow.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(1));
  }
  const int after_drop = journal->leases.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(journal->leases.load(), after_drop);

  // A 10 s lease renews only after 5 s; dropping it does not wait for that.
  auto flow = std::move(manager(10000).enter_flow(identity())).value();
  const int at_entry = journal->leases.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(journal->leases.load(), at_entry);
  auto dropped = std::chrono::steady_clock::now();
  flow.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(1));
}

TEST_F(FlowTest, FailedRenewalsAreWarnedAndTheLeaseIsThenLost) {
  auto flow = std::move(manager(40).enter_flow(identity())).value();
  EXPECT_FALSE(flow->lease_lost());
  journal->failing = {"acquire_lease"};
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto seen = warnings.messages();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "lease heartbeat renewal failed"), seen.end());
  // No renewal for a whole lease period: a live step is refused, nothing written.
  EXPECT_TRUE(flow->lease_lost());
  Outcome refused = step(*flow, "a");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->code, ErrorCode::E030);
  EXPECT_EQ(refused.trace_id, "flow-main#h#-s1");
  EXPECT_EQ(journal->steps_for_flow(FlowId("main#h#")).value().size(), 1u);  // the attempt counter only

  // Another holder takes the lapsed lease over: the first is told so.
  journal->failing.clear();
  warnings.clear();
  auto second = manager(40, "pid-2").enter_flow(identity());
  ASSERT_TRUE(second.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  seen = warnings.messages();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "lease heartbeat: lease lost to another holder"), seen.end());
  EXPECT_TRUE(flow->lease_lost());
}

TEST_F(FlowTest, AStepWhoseRecordsFailStillRunsAndIsWarned) {
  auto flow = std::move(manager().enter_flow(identity())).value();
  journal->failing = {"record_step", "step_at"};
  Outcome out = step(*flow, "a");
  EXPECT_TRUE(out.ok);
  auto seen = warnings.messages();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "record_step failed; step not journaled"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "step_at failed; executing live"), 1);
  journal->failing.clear();
  EXPECT_TRUE(step(*flow, "b").ok);
  EXPECT_EQ(flow->seq(), 2u);
  EXPECT_EQ(journal->steps_for_flow(FlowId("main#h#")).value().size(), 2u);  // the counter and b
}

}  // namespace

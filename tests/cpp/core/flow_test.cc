// Entering flows against a journal that fails on demand, the lease heartbeat, and
// steps whose journal writes fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <unistd.h>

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
  // Each fixture gets its own fresh SQLite store in memory, wrapped so that named operations can
  // be made to fail while the rest of the journal behaves normally.
  FaultyJournal() : inner_(std::move(trov_journal::SqliteJournal::open(":memory:")).value()) {}

  // Holds the operation names that fails() checks. The counter record at seq 0 uses separate names
  // ("record_counter", "counter_at"), so a test can break entry without breaking later steps.
  // "record_final" fails only non-Running step records.
  std::set<std::string> failing;
  // Counts every acquire and renew call before the failure check, so failed renewals are counted
  // too. The heartbeat test reads renewals as the growth of this count after entry.
  std::atomic<int> leases{0};

  JournalResult<FlowId> begin_flow(const trov_journal::NewFlow& f) override {
    // An injected failure returns before the inner journal is reached, so nothing is stored.
    if (fails("begin_flow")) return injected();
    return inner_->begin_flow(f);
  }
  JournalStatus record_step(const FlowId& id, uint64_t seq, const StepKey& key, const StepOutcome& o) override {
    // Seq 0 holds the flow's attempt counter, so its write can be failed apart from ordinary step
    // writes.
    if (fails(seq == 0 ? "record_counter" : "record_step")) return injected();
    return inner_->record_step(id, seq, key, o);
  }
  JournalResult<std::optional<StepOutcome>> lookup_step(const FlowId& id, uint64_t seq, const StepKey& key) override {
    // Keyed lookups are never failed; only reads by position are.
    return inner_->lookup_step(id, seq, key);
  }
  JournalResult<std::optional<trov_journal::KeyedStep>> step_at(const FlowId& id, uint64_t seq) override {
    // The same split as for writes: "counter_at" fails only the counter read done at entry.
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
    // Counted even when the call then fails.
    ++leases;
    if (fails("acquire_lease")) return injected();
    return inner_->acquire_lease(id, holder, ttl);
  }
  JournalResult<bool> renew_lease(const FlowId& id, std::string_view holder, TtlMs ttl) override {
    ++leases;
    if (fails("renew_lease")) return injected();
    return inner_->renew_lease(id, holder, ttl);
  }
  JournalResult<bool> take_over_lease(const FlowId& id, std::string_view from, std::string_view holder,
                                      TtlMs ttl) override {
    // Takeover is never failed, so takeover tests always reach the real lease logic.
    return inner_->take_over_lease(id, from, holder, ttl);
  }
  JournalResult<bool> release_lease(const FlowId& id, std::string_view holder) override {
    if (fails("release_lease")) return injected();
    return inner_->release_lease(id, holder);
  }
  JournalResult<bool> record_step_under_lease(const FlowId& id, std::string_view holder, uint64_t seq,
                                              const StepKey& key, const StepOutcome& o,
                                              trov_journal::Durability d) override {
    // The checks run in a fixed order. For example, with "record_final" failing, a Running record
    // passes and is written, and the step's ok record is refused. That is why the third step case
    // reports that the step ran.
    if (fails(seq == 0 ? "record_counter" : "record_step")) return injected();
    if (o.status != trov_journal::StepStatus::Running && fails("record_final")) return injected();
    // Noted before the inner call, so a fenced write that the inner journal refuses still appears
    // in durabilities(), while one failed here does not.
    note(std::to_string(seq) + " " + std::string(trov_journal::to_db(o.status)), d);
    return inner_->record_step_under_lease(id, holder, seq, key, o, d);
  }
  JournalResult<bool> complete_flow_under_lease(const FlowId& id, std::string_view holder, FlowStatus s,
                                                trov_journal::Durability d) override {
    if (fails("complete_flow")) return injected();
    note(std::string(trov_journal::to_db(s)), d);
    return inner_->complete_flow_under_lease(id, holder, s, d);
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
    // Batched step reads fail under the same "step_at" switch as single reads, so a test that
    // fails reads covers both paths.
    if (fails("step_at")) return injected();  // the same reads, in one go
    // A negative start is clamped to seq 0, and each seq is converted back to int64 for the
    // caller.
    auto steps = inner_->steps_from(id, from < 0 ? 0 : static_cast<uint64_t>(from));
    if (!steps) return trov_core_api::unexpected(std::move(steps).error());
    std::vector<std::pair<int64_t, trov_journal::KeyedStep>> out;
    for (auto& s : *steps) out.emplace_back(static_cast<int64_t>(s.seq), trov_journal::KeyedStep(s.key, s.outcome));
    return out;
  }

 public:
  // Each fenced write as "what durability": "1 running relaxed", "completed process".
  std::vector<std::string> durabilities() {
    std::lock_guard lock(mu_);
    return written_;
  }
  void clear_durabilities() {
    std::lock_guard lock(mu_);
    written_.clear();
  }

 private:
  void note(std::string what, trov_journal::Durability d) {
    // Indexed by Durability's underlying value, so this order must match the enum's declaration
    // order.
    static constexpr const char* kNames[] = {"relaxed", "process", "power"};
    std::lock_guard lock(mu_);
    written_.push_back(what + " " + kNames[static_cast<int>(d)]);
  }
  std::vector<std::string> written_;
  bool fails(const std::string& op) {
    std::lock_guard lock(mu_);
    return failing.count(op) != 0;
  }
  // The message reaches callers wrapped as "journal storage error: disk I/O error", the text the
  // entry and step tests match.
  static trov_core_api::Unexpected<Error> injected() { return {Error(SqliteFailure{10, "disk I/O error"})}; }
  std::mutex mu_;
  std::shared_ptr<trov_journal::SqliteJournal> inner_;
};

// Sink that keeps only Warn messages on the flow target. enabled() filters everything else before
// write() is called.
class Warnings final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::Warn && target == log::kFlow;
  }
  void write(log::Level, std::string_view, std::string_view message, const log::Fields&) override {
    // The lease heartbeat logs from its own thread while the test thread reads, so every access
    // takes mu.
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

// Each test gets its own engine and its own faulty journal. Flows created by different managers
// share the journal and so contend for the same leases.
struct FlowTest : ::testing::Test {
  std::shared_ptr<engine::EngineClock> clock = std::make_shared<engine::EngineClock>(true);
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>(clock, nullptr);
  std::shared_ptr<FaultyJournal> journal = std::make_shared<FaultyJournal>();
  Warnings warnings;

  // Installed for the fixture's lifetime and removed in the destructor, so no later test logs into
  // a destroyed sink.
  FlowTest() { log::set_sink(&warnings); }
  ~FlowTest() override { log::set_sink(nullptr); }

  // Builds a fresh manager on each call, so repeated calls act as separate entries of one process
  // or of several. The default holder "pid-1" is old-style and judged by time alone. The 3 limits
  // entries per flow: in the dead-flow test the fourth entry is refused with E032.
  FlowManager manager(uint64_t lease_ms = 30000, std::string holder = "pid-1") {
    return FlowManager{std::move(holder), TtlMs(lease_ms), 3, engine, journal,
                       std::make_shared<trov_journal::SystemClock>()};
  }
  // The journal keys this identity as "main#h#", the FlowId used in later checks.
  static FlowIdentity identity() { return FlowIdentity{"main", "h", std::nullopt, std::nullopt}; }

  // Runs one step to completion on this thread. The driver succeeds on its first attempt with "v",
  // and start() returns only once the task has finished, so take() is safe.
  Outcome step(FlowHandle& flow, const char* target, std::optional<std::string> idempotency_key = std::nullopt) {
    engine::ScriptedDriver driver(*clock, {trov_core_api::AttemptOk{trov_core_api::Json("v")}}, false);
    trov_core_api::Request request;
    request.target = target;
    request.op = "GET /";
    engine::RootTask<StepResult> task(flow.execute_step(request, driver, std::move(idempotency_key)));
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
    // Exactly one operation fails per case, so each error prefix is tied to a single journal call.
    journal->failing = {c.op};
    auto entered = manager().enter_flow(identity());
    ASSERT_FALSE(entered.ok()) << c.op;
    EXPECT_EQ(entered.error(), (TrovError{ErrorCode::E040, std::string(c.prefix) +
                                                              "journal storage error: disk I/O error"}));
  }
  journal->failing.clear();

  // None of the refused entries above counted an attempt. A failed flow is
  // reopened by the entry that takes its lease; a flow past its cap whose marking
  // fails says so.
  ASSERT_TRUE(manager().enter_flow(identity()).ok());
  // Marks the flow Failed straight through the journal, bypassing the manager, to check that the
  // next entry reopens it.
  ASSERT_TRUE(journal->complete_flow(FlowId("main#h#"), FlowStatus::Failed).ok());
  auto reopened = manager().enter_flow(identity());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->status_at_entry(), FlowStatus::Failed);
  // The handle is dropped so that the next entry can take the lease. Handles returned as
  // temporaries above were dropped at the end of their statements.
  reopened->reset();
  ASSERT_TRUE(manager().enter_flow(identity()).ok());
  journal->failing = {"complete_flow"};
  // Counting the entries at 675, 677 and 681, this is the fourth, past the cap of 3. The manager
  // tries to mark the flow dead, and the failing complete_flow makes that marking fail.
  EXPECT_EQ(manager().enter_flow(identity()).error().message, "mark-dead failed: journal storage error: disk I/O error");

  // Completing reports its failure and still closes the handle.
  journal->failing.clear();
  // A different identity gets its own counter, untouched by the cap reached on "main".
  auto other = manager().enter_flow(FlowIdentity{"other", "h", std::nullopt, std::nullopt});
  ASSERT_TRUE(other.ok());
  journal->failing = {"complete_flow"};
  auto done = (*other)->complete(FlowStatus::Completed);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "complete_flow failed: journal storage error: disk I/O error");
}

TEST_F(FlowTest, HeartbeatRenewsEveryHalfLeaseAndStopsWhenDropped) {
  {
    // Renews every 200 ms: a margin a loaded machine keeps (a renewal that comes
    // after the lease lapsed is refused, and the lease is lost).
    auto flow = std::move(manager(400).enter_flow(identity())).value();
    const int at_entry = journal->leases.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // A 400 ms lease renews every 200 ms, about five renewals in one second. Requiring only three
    // leaves room for a slow scheduler.
    EXPECT_GE(journal->leases.load() - at_entry, 3);
    EXPECT_FALSE(flow->lease_lost());
    auto dropped = std::chrono::steady_clock::now();
    flow.reset();
    // Dropping must not wait out the heartbeat's sleep; under a second means the wait is cut
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(1));
  }
  const int after_drop = journal->leases.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No renewals after the drop show that the heartbeat has stopped.
  EXPECT_EQ(journal->leases.load(), after_drop);

  // A 10 s lease renews only after 5 s; dropping it does not wait for that.
  auto flow = std::move(manager(10000).enter_flow(identity())).value();
  const int at_entry = journal->leases.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // With a 10000 ms lease the first renewal falls at 5000 ms, so none can happen within 100 ms.
  EXPECT_EQ(journal->leases.load(), at_entry);
  auto dropped = std::chrono::steady_clock::now();
  flow.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(1));
}

TEST_F(FlowTest, FailedRenewalsAreWarnedAndTheLeaseIsThenLost) {
  // A 40 ms lease renews every 20 ms, so the 120 ms of failures below cover three lease periods.
  auto flow = std::move(manager(40).enter_flow(identity())).value();
  EXPECT_FALSE(flow->lease_lost());
  journal->failing = {"renew_lease"};
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto seen = warnings.messages();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "lease heartbeat renewal failed"), seen.end());
  // No renewal for a whole lease period: a live step is refused, nothing written.
  EXPECT_TRUE(flow->lease_lost());
  Outcome refused = step(*flow, "a");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->code, ErrorCode::E030);
  EXPECT_EQ(refused.trace_id, "flow-main#h#-s1");
  // Only the seq 0 counter is present; the refused step left no record.
  EXPECT_EQ(journal->steps_for_flow(FlowId("main#h#")).value().size(), 1u);  // the attempt counter only

  // Once the journal answers again the lapsed lease is not taken back: the
  // renewal is refused, the run is told, and another holder enters.
  journal->failing.clear();
  warnings.clear();
  // About three renewal periods, now answered by the journal, which refuses them because the lease
  // has lapsed.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  seen = warnings.messages();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "lease heartbeat: lease lost to another holder"), seen.end());
  // The second holder enters with the same 40 ms lease, now free.
  auto second = manager(40, "pid-2").enter_flow(identity());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(flow->lease_lost());
  // The first run writes nothing more: neither a value nor the completion.
  auto value = flow->journal_time("py:time.time#-", 5);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().code, ErrorCode::E030);
  auto done = flow->complete(FlowStatus::Completed);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().code, ErrorCode::E030);
  EXPECT_EQ((*journal->get_flow(FlowId("main#h#")))->lease_holder, "pid-2");
}

TEST_F(FlowTest, ARunWhoseLeaseLapsedRunsNothingOnceAnotherHolderHasIt) {
  auto flow = std::move(manager(40).enter_flow(identity())).value();
  journal->failing = {"renew_lease"};
  // The run's lease lapses (its renewals fail) and another holder takes the flow:
  // the run's next step is refused before its effect, and writes nothing.
  engine::ScriptedDriver driver(*clock, {trov_core_api::AttemptOk{trov_core_api::Json("v")}}, false);
  trov_core_api::Request request;
  request.target = "a";
  request.op = "GET /";
  engine::RootTask<StepResult> task(flow->execute_step(request, driver, std::nullopt));
  // Two lease periods of failed renewals, enough for the 40 ms lease to lapse.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  journal->failing.clear();
  // The second holder's 40 s lease stays live for the rest of the test.
  auto second = std::move(manager(40000, "pid-2").enter_flow(identity())).value();
  task.start();
  StepResult r = task.take();
  ASSERT_FALSE(r.error.has_value());
  ASSERT_TRUE(r.outcome.error.has_value());
  EXPECT_EQ(r.outcome.error->code, ErrorCode::E030);
  EXPECT_TRUE(driver.attempts.empty());
  // Still only the counter: the refused step wrote no running record.
  EXPECT_EQ(journal->steps_for_flow(FlowId("main#h#")).value().size(), 1u);
}

TEST_F(FlowTest, AStepTheJournalCannotRecordOrReadIsAnErrorNeverASilentSuccess) {
  auto flow = std::move(manager().enter_flow(identity())).value();
  // Runs one step and, on request, copies out the attempts its driver made, so a case can tell
  // whether the effect ran.
  auto run = [&](const char* target, std::vector<uint32_t>* attempts = nullptr) {
    engine::ScriptedDriver driver(*clock, {trov_core_api::AttemptOk{trov_core_api::Json("v")}}, false);
    trov_core_api::Request request;
    request.target = target;
    request.op = "GET /";
    engine::RootTask<StepResult> task(flow->execute_step(request, driver, std::nullopt));
    task.start();
    StepResult r = task.take();
    if (attempts != nullptr) *attempts = driver.attempts;
    return r;
  };
  std::vector<uint32_t> attempts;
  struct Case {
    std::set<std::string> failing;
    bool ran;
    const char* says;
  };
  // A read that fails, a running record that fails, a final record that fails.
  for (const Case& c : {Case{{"step_at"}, false, "its record could not be read"},
                        Case{{"record_step"}, false, "its running record could not be written"},
                        Case{{"record_final"}, true, "the step ran, but its result could not be written"}}) {
    // Each case fails one operation and resets the set, so cases do not leak into one another.
    journal->failing = c.failing;
    StepResult r = run("a", &attempts);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code, ErrorCode::E040);
    EXPECT_NE(r.error->message.find(c.says), std::string::npos) << r.error->message;
    EXPECT_EQ(attempts.empty(), !c.ran);
  }
  journal->failing.clear();
  // The journal is back: the next step runs and is recorded at its own seq.
  StepResult ok = run("b");
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_TRUE(ok.outcome.ok);
  // Each case used up a seq: the read failure at 1, the running-write failure at 2, the
  // final-write failure at 3. So b ran at 4.
  EXPECT_EQ(flow->seq(), 4u);
  // Nothing recorded for the refused steps; the unrecorded result left its step
  // running (a later run executes it again); b at seq 4.
  auto steps = journal->steps_from(FlowId("main#h#"), 0).value();
  // Seq 0 (the counter), seq 3 (left Running) and seq 4 (b). Seqs 1 and 2 wrote nothing.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].seq, 3u);
  EXPECT_EQ(steps[1].outcome.status, trov_journal::StepStatus::Running);
  EXPECT_EQ(steps[2].seq, 4u);
  // A run that failed to record cannot complete the flow; failing it is honest.
  auto done = flow->complete(FlowStatus::Completed);
  ASSERT_FALSE(done.ok());
  // Because a step result went unrecorded, completion as Completed is refused. The flow stays
  // Running, and only Failed is accepted.
  EXPECT_EQ(done.error().code, ErrorCode::E040);
  EXPECT_EQ((*journal->get_flow(FlowId("main#h#")))->status, FlowStatus::Running);
  EXPECT_TRUE(flow->complete(FlowStatus::Failed).ok());
  EXPECT_EQ((*journal->get_flow(FlowId("main#h#")))->status, FlowStatus::Failed);
}

}  // namespace

namespace {

TEST(HolderTest, AHolderOfThisMachineIsGoneOnlyWhenItsProcessIs) {
  const std::string mine = FlowManager::new_holder();
  // The holder must start with this process's id, so holder_is_gone can check it against running
  // processes.
  ASSERT_EQ(mine.rfind("pid-" + std::to_string(::getpid()) + "@", 0), 0u) << mine;
  EXPECT_FALSE(holder_is_gone(mine));  // this very process runs
  // "pid-{pid}@{host}:{boot}:{pidns}:{start}:{nonce}"
  const size_t at = mine.find('@');
  std::string ident = mine.substr(at + 1);
  // Strips the nonce, leaving host, boot, namespace and start-time fields.
  ident = ident.substr(0, ident.rfind(':'));          // without the nonce
  // Also strips the start time, so a case can give this machine's identity with a different start.
  const std::string where = ident.substr(0, ident.rfind(':'));  // without the start time
  const std::string start = ident.substr(ident.rfind(':') + 1);
  struct Case {
    std::string holder;
    bool gone;
  };
  for (const Case& c : {
           // This machine's identity with a pid that does not exist, so the holder is gone.
           Case{"pid-999999999@" + ident + ":0123456789abcdef", true},                 // no such process
           Case{"pid-" + std::to_string(::getpid()) + "@" + where + ":1:feed", true},  // the pid was reused
           Case{"pid-999999999@elsewhere" + ident.substr(ident.find(':')) + ":ab", false},  // another machine
           Case{"pid-999999999@" + where.substr(0, where.rfind(':')) + ":1:" + start + ":ab", false},  // another PID namespace
           Case{"pid-1234", false},  // an old-style holder: judged by time alone
           Case{"someone", false},
       }) {
    EXPECT_EQ(holder_is_gone(c.holder), c.gone) << c.holder;
  }
}

TEST_F(FlowTest, ACrashedHolderOfThisMachineIsTakenOverAtOnce) {
  // This machine's identity with a pid that does not exist, as a crashed local process would
  // leave.
  FlowManager gone = manager(60000, "pid-999999999@" + FlowManager::new_holder().substr(
                                                           FlowManager::new_holder().find('@') + 1));
  auto first = gone.enter_flow(identity());
  ASSERT_TRUE(first.ok());
  // Its heartbeat is stopped without giving the lease back: as after a SIGKILL.
  ASSERT_TRUE(journal->acquire_lease(FlowId("main#h#"), gone.holder, TtlMs(60000)).ok());
  auto second = manager(60000, FlowManager::new_holder()).enter_flow(identity());
  ASSERT_TRUE(second.ok()) << second.error().message;
  // The second entry took over and raised the counter to attempt 2.
  EXPECT_EQ((*journal->step_at(FlowId("main#h#"), 0))->second.attempt, 2u);
}

TEST_F(FlowTest, ADeadFlowIsRevivedAndAnUnfinishedOneCancelled) {
  FlowIdentity id = identity();
  // The entry record is stored as the counter's payload and must survive revival and re-entry.
  id.entry_record = trov_journal::Bytes{1, 2, 3};
  // Three entries use up the cap of 3, so the fourth entry finds the flow dead and gets E032.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager().enter_flow(id).ok());
  ASSERT_EQ(manager().enter_flow(identity()).error().code, ErrorCode::E032);
  const FlowId f("main#h#");
  // An unknown flow cannot be revived.
  EXPECT_EQ(revive_flow(*journal, FlowId("nope")).error().code, ErrorCode::E040);
  ASSERT_TRUE(revive_flow(*journal, f).ok());
  auto counter = (*journal->step_at(f, 0))->second;
  // Revival resets the counter to 0 but keeps the payload, so re-entry starts a fresh allowance.
  EXPECT_EQ(counter.attempt, 0u);
  EXPECT_EQ(counter.payload, (trov_journal::Bytes{1, 2, 3}));  // the arguments are kept
  EXPECT_EQ(revive_flow(*journal, f).error().code, ErrorCode::E040);  // not dead any more
  {
    auto held = manager().enter_flow(identity());  // entered again: attempt 1, the record kept
    ASSERT_TRUE(held.ok());
    EXPECT_EQ((*journal->step_at(f, 0))->second.payload, (trov_journal::Bytes{1, 2, 3}));
    // Cancelling is refused with E030 while a live handle holds the lease.
    EXPECT_EQ(cancel_flow(*journal, f).error().code, ErrorCode::E030);  // its lease is live
  }
  // The handle went out of scope, so its lease no longer blocks cancellation.
  ASSERT_TRUE(cancel_flow(*journal, f).ok());
  EXPECT_EQ((*journal->get_flow(f))->status, FlowStatus::Dead);
  // A cancelled flow is Dead, and entry refuses it as it refuses one past its cap.
  EXPECT_EQ(manager().enter_flow(identity()).error().code, ErrorCode::E032);
}

TEST_F(FlowTest, EachWriteIsAsDurableAsWhatItsLossWouldCost) {
  // A running record without an idempotency key may be lost (the step then looks
  // unstarted); with one it is synced before the effect runs; finished steps, the
  // entry and the completion follow flows.durability.
  for (const char* setting : {"process", "power"}) {
    // Sets flows.durability for this round; the expected list below depends on it.
    ASSERT_TRUE(engine->configure(trov_core_api::Json::parse(std::string(R"({"flows":{"durability":")") + setting +
                                                             "\"}}"))
                    .ok());
    // A separate flow per setting, so each round starts at seq 0 with its own counter.
    auto flow = manager().enter_flow(FlowIdentity{std::string("main-") + setting, "h", std::nullopt, std::nullopt});
    ASSERT_TRUE(flow.ok()) << flow.error().message;
    step(**flow, "a");
    step(**flow, "b", "key-1");
    ASSERT_TRUE(leave_flow(std::move(*flow), FlowStatus::Completed).ok());
    const std::string s = setting;
    // Seq 0 is the entry counter. Step a (no key) writes its running record relaxed, step b
    // (key-1) writes its running record at power, and all finished records and the completion use
    // the setting.
    EXPECT_EQ(journal->durabilities(), (std::vector<std::string>{"0 ok " + s, "1 running relaxed", "1 ok " + s,
                                                                 "2 running power", "2 ok " + s, "completed " + s}));
    // Cleared so the next setting's round is compared on its own writes only.
    journal->clear_durabilities();
  }
}

}  // namespace

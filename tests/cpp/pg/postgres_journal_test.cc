#include "trov_journal/postgres_journal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "test_database.h"
#include "trov_journal/convert.h"
#include "trov_journal/pg_conn.h"

namespace trov_journal {
namespace {

using testing::RawPg;
using testing::TestDatabase;
using namespace std::chrono_literals;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StepOutcome running_step(int64_t started_at) {
  return StepOutcome{.kind = StepKind::Effect,
                     .attempt = 0,
                     .status = StepStatus::Running,
                     .payload = std::nullopt,
                     .error_class = std::nullopt,
                     .started_at = started_at,
                     .ended_at = std::nullopt};
}

const PostgresFailure* postgres_failure(const Error& e) { return e.get_if<PostgresFailure>(); }

class PostgresJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TROV_NEED_PG_SERVER();
    db_.emplace();
    reopen();
  }

  void reopen() {
    journal_.reset();
    auto j = PostgresJournal::open(db_->url());
    ASSERT_TRUE(j.ok()) << j.error().display();
    journal_ = std::move(j).value();
  }

  FlowId begin(const std::string& id, const std::string& entrypoint = "py:m:main") {
    auto r = journal_->begin_flow(NewFlow{FlowId(id), entrypoint, "args", std::nullopt});
    EXPECT_TRUE(r.ok()) << r.error().display();
    return FlowId(id);
  }

  FlowDescriptor flow(const FlowId& id) {
    auto r = journal_->get_flow(id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id << (r.ok() ? "" : ": " + r.error().display());
    return r.ok() && r->has_value() ? **r : FlowDescriptor{};
  }

  std::optional<TestDatabase> db_;
  std::shared_ptr<PostgresJournal> journal_;
};

// The threads of this process named as the journal's connection workers were, by
// the name the kernel keeps (15 bytes): the journal runs its statements on its
// callers' threads and starts none.
int journal_threads() {
  const std::string want = std::string("trov-postgres-journal").substr(0, 15);
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == want) ++n;
  }
  return n;
}

TEST_F(PostgresJournalTest, OpeningSetsUpTheSchemaOnceOnOneConnection) {
  RawPg db(db_->url());
  EXPECT_EQ(db.scalar("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                      "WHERE schemaname = 'public'"),
            "cache,flows,outbox,steps,trov_meta");
  EXPECT_EQ(db.scalar("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                      "WHERE schemaname = 'public' AND indexname NOT LIKE '%pkey'"),
            "cache_expiry,flows_incomplete,steps_by_key");
  EXPECT_EQ(db.scalar("SELECT value FROM trov_meta WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(db.scalar("SELECT column_default || ',' || is_nullable || ',' || data_type FROM "
                      "information_schema.columns WHERE table_name = 'steps' AND column_name = "
                      "'attempt'"),
            "1,NO,bigint");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_->name() +
                      "' AND application_name = 'trov-journal'"),
            "1");
  EXPECT_EQ(journal_->connections(), 1u);
  EXPECT_EQ(journal_threads(), 0);

  // The CHECK sets and the foreign key hold for foreign writers too.
  begin("f");
  for (const char* sql : {
           "INSERT INTO flows VALUES ('g', 'e', 'a', NULL, 'Running', NULL, NULL, 1, 1)",
           "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) VALUES ('f', "
           "1, 'k', 'Effect', 'ok', 1)",
           "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) VALUES ('f', "
           "1, 'k', 'effect', 'done', 1)",
           "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) VALUES "
           "('ghost', 1, 'k', 'effect', 'ok', 1)",
           "INSERT INTO outbox (flow_id, destination, payload, status) VALUES ('f', 'd', "
           "'\\x00', 'x')",
       }) {
    EXPECT_FALSE(db.try_exec(sql)) << sql;
  }

  // Opening again changes nothing.
  reopen();
  reopen();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM trov_meta"), "1");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM flows"), "1");
  journal_.reset();
  EXPECT_EQ(journal_threads(), 0);
}

TEST(PostgresJournalOpenTest, ProcessesOpeningANewDatabaseTogetherAllSucceed) {
  TROV_NEED_PG_SERVER();
  TestDatabase db;
  constexpr int kProcs = 6;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // returns 0 once the parent closes its end
      auto j = PostgresJournal::open(db.url());
      if (!j) {
        fprintf(stderr, "child %d: %s\n", i, j.error().display().c_str());
        _exit(2);
      }
      auto r = (*j)->begin_flow(NewFlow{FlowId("p" + std::to_string(i)), "e", "a", std::nullopt});
      j->reset();
      _exit(r.ok() ? 0 : 3);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  RawPg raw(db.url());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "5");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM trov_meta"), "1");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM flows"), std::to_string(kProcs));
}

TEST_F(PostgresJournalTest, TimesComeFromTheServerClock) {
  RawPg db(db_->url());
  // The server runs on this machine, so its clock and ours agree closely.
  int64_t before = wall_ms();
  FlowId f = begin("f");
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(60'000)));
  int64_t after = wall_ms();
  FlowDescriptor d = flow(f);
  EXPECT_GE(d.created_at, before - 1000);
  EXPECT_LE(d.updated_at, after + 1000);
  EXPECT_EQ(*d.lease_expires, d.updated_at + 60'000);
  // The journal never reads this process's clock: every "now" in the statements is
  // the server's.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM flows WHERE created_at <= updated_at"), "1");
}

TEST_F(PostgresJournalTest, BeginFlowTwiceKeepsTheFirstRow) {
  auto first = journal_->begin_flow(NewFlow{FlowId("f1"), "py:m:main", "a1", "code-1"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, FlowId("f1"));
  const FlowDescriptor stored = flow(FlowId("f1"));
  EXPECT_EQ(stored.code_hash, "code-1");
  EXPECT_EQ(stored.status, FlowStatus::Running);
  EXPECT_EQ(stored.lease_holder, std::nullopt);
  EXPECT_EQ(stored.created_at, stored.updated_at);

  std::this_thread::sleep_for(5ms);
  auto second = journal_->begin_flow(NewFlow{FlowId("f1"), "py:other", "a2", "code-2"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, FlowId("f1"));
  EXPECT_EQ(flow(FlowId("f1")), stored);

  // Empty texts and texts beyond ASCII are values like any other.
  ASSERT_TRUE(journal_->begin_flow(NewFlow{FlowId("Ω é"), "", "", ""}).ok());
  FlowDescriptor odd = flow(FlowId("Ω é"));
  EXPECT_EQ(odd.entrypoint, "");
  EXPECT_EQ(odd.code_hash, "");

  // PostgreSQL text holds no NUL and only UTF-8: such an id is refused, never cut
  // short or mangled into another flow's.
  for (const std::string& bad : {std::string("f1\0tail", 7), std::string("f1\xff")}) {
    auto r = journal_->begin_flow(NewFlow{FlowId(bad), "py:m:main", "a", std::nullopt});
    ASSERT_FALSE(r.ok());
    const auto* failure = postgres_failure(r.error());
    ASSERT_NE(failure, nullptr) << r.error().display();
    EXPECT_EQ(failure->sqlstate, "22021") << failure->message;  // character_not_in_repertoire
  }
  EXPECT_EQ(flow(FlowId("f1")), stored);

  auto missing = journal_->get_flow(FlowId("nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(PostgresJournalTest, RecordStepUpsertKeepsStartedAtAndReplacesTheRest) {
  FlowId f = begin("f");
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("GET a#h"), running_step(100)).ok());

  StepOutcome done{.kind = StepKind::Time,
                   .attempt = 4'294'967'295u,
                   .status = StepStatus::Error,
                   .payload = Bytes{0x00, 0xc3, 0xff, 0x5c},
                   .error_class = ErrorClass::Timeout,
                   .started_at = 999,  // ignored: the first start stays
                   .ended_at = -250};
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("GET b#h"), done).ok());

  StepOutcome expected = done;
  expected.started_at = 100;
  auto at = journal_->step_at(f, 1);
  ASSERT_TRUE(at.ok() && at->has_value()) << (at.ok() ? "" : at.error().display());
  EXPECT_EQ((*at)->first, StepKey("GET b#h"));
  EXPECT_EQ((*at)->second, expected);

  auto old_key = journal_->lookup_step(f, 1, StepKey("GET a#h"));
  ASSERT_TRUE(old_key.ok());
  EXPECT_FALSE(old_key->has_value());
  auto new_key = journal_->lookup_step(f, 1, StepKey("GET b#h"));
  ASSERT_TRUE(new_key.ok() && new_key->has_value());
  EXPECT_EQ(**new_key, expected);

  // Absent fields go back to NULL when overwritten; an empty payload is not NULL.
  StepOutcome empty = running_step(5);
  empty.payload = Bytes{};
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("GET b#h"), empty).ok());
  StepOutcome back = empty;
  back.started_at = 100;
  EXPECT_EQ(journal_->step_at(f, 1)->value().second, back);
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("GET b#h"), running_step(5)).ok());
  EXPECT_EQ(journal_->step_at(f, 1)->value().second, running_step(100));

  auto empty_seq = journal_->step_at(f, 2);
  ASSERT_TRUE(empty_seq.ok());
  EXPECT_FALSE(empty_seq->has_value());
}

TEST_F(PostgresJournalTest, RecordStepOfAnUnknownFlowFailsOnTheForeignKey) {
  auto r = journal_->record_step(FlowId("ghost"), 1, StepKey("k"), running_step(1));
  ASSERT_FALSE(r.ok());
  const auto* f = postgres_failure(r.error());
  ASSERT_NE(f, nullptr) << r.error().display();
  EXPECT_EQ(f->sqlstate, "23503");
  EXPECT_EQ(r.error().display(), "journal storage error: " + f->message);
  EXPECT_NE(f->message.find("steps"), std::string::npos) << f->message;
}

TEST_F(PostgresJournalTest, SeqBeyondTheSignedRangeFailsBeforeTheDatabase) {
  const uint64_t too_big = uint64_t{1} << 63;
  const Error expected = corrupt_text("seq", "9223372036854775808");
  EXPECT_EQ(journal_->record_step(FlowId("ghost"), too_big, StepKey("k"), running_step(1)).error(),
            expected);
  EXPECT_EQ(journal_->lookup_step(FlowId("ghost"), too_big, StepKey("k")).error(), expected);
  EXPECT_EQ(journal_->step_at(FlowId("ghost"), too_big).error(), expected);

  FlowId f = begin("f");
  ASSERT_TRUE(journal_->record_step(f, uint64_t{kI64Max}, StepKey("k"), running_step(1)).ok());
  EXPECT_TRUE(journal_->step_at(f, uint64_t{kI64Max})->has_value());
}

TEST_F(PostgresJournalTest, CompleteFlowTransitions) {
  FlowId f = begin("f");
  ASSERT_TRUE(*journal_->acquire_lease(f, "me", TtlMs(100'000)));

  ASSERT_TRUE(journal_->complete_flow(f, FlowStatus::Failed).ok());
  FlowDescriptor d = flow(f);
  EXPECT_EQ(d.status, FlowStatus::Failed);
  EXPECT_EQ(d.lease_holder, std::nullopt);
  EXPECT_EQ(d.lease_expires, std::nullopt);

  // A failed flow may be reopened: running and unleased.
  ASSERT_TRUE(journal_->complete_flow(f, FlowStatus::Running).ok());
  EXPECT_EQ(flow(f).status, FlowStatus::Running);

  ASSERT_TRUE(journal_->complete_flow(f, FlowStatus::Completed).ok());
  const FlowDescriptor completed = flow(f);
  EXPECT_EQ(completed.status, FlowStatus::Completed);
  std::this_thread::sleep_for(2ms);
  for (auto s : {FlowStatus::Failed, FlowStatus::Running, FlowStatus::Dead, FlowStatus::Completed}) {
    ASSERT_TRUE(journal_->complete_flow(f, s).ok());
    EXPECT_EQ(flow(f), completed);
  }
  EXPECT_TRUE(journal_->complete_flow(FlowId("ghost"), FlowStatus::Dead).ok());
}

TEST_F(PostgresJournalTest, LeasesAreGrantedRefusedTakenOverAndRenewed) {
  FlowId f = begin("f");
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(100'000)));
  EXPECT_EQ(flow(f).lease_holder, "a");
  EXPECT_FALSE(*journal_->acquire_lease(f, "b", TtlMs(1000)));
  EXPECT_EQ(flow(f).lease_holder, "a");

  // The holder renews at any time; a lease of 0 ms has ended by the next statement.
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(0)));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(*journal_->acquire_lease(f, "b", TtlMs(100'000)));
  EXPECT_EQ(flow(f).lease_holder, "b");
  EXPECT_FALSE(*journal_->acquire_lease(f, "a", TtlMs(1000)));
  EXPECT_EQ(flow(f).lease_holder, "b");

  EXPECT_FALSE(*journal_->acquire_lease(FlowId("ghost"), "a", TtlMs(1000)));
  ASSERT_TRUE(journal_->complete_flow(f, FlowStatus::Completed).ok());
  EXPECT_FALSE(*journal_->acquire_lease(f, "b", TtlMs(1000)));
  FlowId failed = begin("failed");
  ASSERT_TRUE(journal_->complete_flow(failed, FlowStatus::Failed).ok());
  // Taking the lease of a failed flow reopens it; a dead one stays shut.
  ASSERT_TRUE(*journal_->acquire_lease(failed, "a", TtlMs(1000)));
  EXPECT_EQ(flow(failed).status, FlowStatus::Running);
  FlowId dead = begin("dead");
  ASSERT_TRUE(journal_->complete_flow(dead, FlowStatus::Dead).ok());
  EXPECT_FALSE(*journal_->acquire_lease(dead, "a", TtlMs(1000)));
}

TEST_F(PostgresJournalTest, WritesUnderALeaseLandOnlyWhileItsHolderHoldsItLive) {
  // The fence is the same whatever the durability (a relaxed write's statement is
  // another one).
  for (Durability d : {Durability::Relaxed, Durability::Process, Durability::Power}) {
    SCOPED_TRACE(static_cast<int>(d));
    const std::string tag = std::to_string(static_cast<int>(d));
    FlowId f = begin("f" + tag);
    ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(100'000)));
    const StepKey key("t#-");
    StepOutcome running{.kind = StepKind::Effect, .attempt = 0, .status = StepStatus::Running,
                        .payload = std::nullopt, .error_class = std::nullopt, .started_at = 1, .ended_at = std::nullopt};
    EXPECT_TRUE(*journal_->record_step_under_lease(f, "a", 1, key, running, d));
    EXPECT_TRUE(*journal_->record_step_under_lease(f, "a", 1, key, running, d));  // a resend changes nothing
    EXPECT_FALSE(*journal_->record_step_under_lease(f, "b", 2, key, running, d));
    EXPECT_FALSE(journal_->step_at(f, 2)->has_value());
    EXPECT_FALSE(*journal_->renew_lease(f, "b", TtlMs(1000)));
    EXPECT_TRUE(*journal_->renew_lease(f, "a", TtlMs(100'000)));
    // A lapsed lease is lost even to its own holder.
    ASSERT_TRUE(*journal_->renew_lease(f, "a", TtlMs(0)));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(*journal_->record_step_under_lease(f, "a", 1, key, running, d));
    EXPECT_FALSE(*journal_->renew_lease(f, "a", TtlMs(1000)));
    EXPECT_FALSE(*journal_->complete_flow_under_lease(f, "a", FlowStatus::Completed, d));
    // Another holder takes it; the first one's late writes change nothing.
    ASSERT_TRUE(*journal_->acquire_lease(f, "b", TtlMs(100'000)));
    StepOutcome late = running;
    late.status = StepStatus::Ok;
    EXPECT_FALSE(*journal_->record_step_under_lease(f, "a", 1, key, late, d));
    EXPECT_EQ((*journal_->step_at(f, 1))->second.status, StepStatus::Running);
    EXPECT_FALSE(*journal_->release_lease(f, "a"));
    ASSERT_TRUE(*journal_->complete_flow_under_lease(f, "b", FlowStatus::Completed, d));
    EXPECT_EQ(flow(f).status, FlowStatus::Completed);
    EXPECT_EQ(flow(f).lease_holder, std::nullopt);
    EXPECT_FALSE(*journal_->record_step_under_lease(f, "b", 3, key, running, d));
    EXPECT_FALSE(*journal_->complete_flow_under_lease(f, "b", FlowStatus::Failed, d));
  }

  FlowId g = begin("g");
  ASSERT_TRUE(*journal_->acquire_lease(g, "a", TtlMs(100'000)));
  ASSERT_TRUE(*journal_->release_lease(g, "a"));
  EXPECT_TRUE(*journal_->acquire_lease(g, "b", TtlMs(1000)));
}

// The last statement each of the journal's sessions on the test database ran, as
// the server shows it.
std::string journal_statements(RawPg& db, const std::string& name) {
  return db.scalar("SELECT string_agg(query, ' | ') FROM pg_stat_activity WHERE datname = '" + name +
                   "' AND application_name = 'trov-journal'");
}

TEST_F(PostgresJournalTest, OnlyRelaxedWritesCommitWithoutWaitingForTheirWal) {
  RawPg db(db_->url());
  FlowId f = begin("f");
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(100'000)));
  const std::string relaxed = "set_config('synchronous_commit', 'off', true)";
  // One thread, one connection: its session's last statement is the call's.
  uint64_t seq = 1;
  for (Durability d : {Durability::Relaxed, Durability::Process, Durability::Power}) {
    ASSERT_TRUE(*journal_->record_step_under_lease(f, "a", seq++, StepKey("k"), running_step(1), d));
    std::string ran = journal_statements(db, db_->name());
    EXPECT_NE(ran.find("INSERT INTO steps"), std::string::npos) << ran;
    EXPECT_EQ(ran.find(relaxed) != std::string::npos, d == Durability::Relaxed) << static_cast<int>(d) << ": " << ran;
  }
  ASSERT_TRUE(*journal_->complete_flow_under_lease(f, "a", FlowStatus::Failed, Durability::Relaxed));
  EXPECT_NE(journal_statements(db, db_->name()).find(relaxed), std::string::npos);

  // What the relaxed statements do on the server: their own transaction commits
  // with synchronous_commit off, and the session's setting is untouched after it.
  auto params = pg::parse_connection_string(db_->url());
  ASSERT_TRUE(params.ok());
  auto conn = pg::Connection::connect(*params);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto setting = [&] {
    auto rows = conn->exec("SELECT current_setting('synchronous_commit')");
    if (!rows) return rows.error().message;
    auto text = rows->text(0, 0);
    return text ? *text : text.error().message;
  };
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(100'000)));
  for (Durability d : {Durability::Relaxed, Durability::Process, Durability::Power}) {
    SCOPED_TRACE(static_cast<int>(d));
    pg::Params p;
    p.text(f.str()).bigint(static_cast<int64_t>(seq++)).text("k").text("effect").bigint(0).text("running");
    p.null(pg::kByteaOid).null(pg::kTextOid).bigint(1).null(pg::kInt8Oid).text("a");
    ASSERT_TRUE(conn->exec_script("BEGIN").ok());
    auto wrote = conn->exec(PostgresJournal::fenced_step_statement(d), p);
    ASSERT_TRUE(wrote.ok()) << wrote.error().message;
    EXPECT_EQ(wrote->affected(), 1);
    EXPECT_EQ(setting(), d == Durability::Relaxed ? "off" : "on");
    ASSERT_TRUE(conn->exec_script("COMMIT").ok());
    EXPECT_EQ(setting(), "on");
  }
  pg::Params p;
  p.text(f.str()).text("completed").text("a");
  ASSERT_TRUE(conn->exec_script("BEGIN").ok());
  auto completed = conn->exec(PostgresJournal::fenced_completion_statement(Durability::Relaxed), p);
  ASSERT_TRUE(completed.ok()) << completed.error().message;
  EXPECT_EQ(completed->affected(), 1);
  EXPECT_EQ(setting(), "off");
  ASSERT_TRUE(conn->exec_script("COMMIT").ok());
  EXPECT_EQ(setting(), "on");
}

TEST_F(PostgresJournalTest, ALeaseWhoseExpiryOverflowsFailsOnTheServer) {
  FlowId f = begin("f");
  for (uint64_t ttl : {std::numeric_limits<uint64_t>::max(), uint64_t{kI64Max} - 1000}) {
    auto r = journal_->acquire_lease(f, "a", TtlMs(ttl));
    ASSERT_FALSE(r.ok()) << ttl;
    const auto* failure = postgres_failure(r.error());
    ASSERT_NE(failure, nullptr) << r.error().display();
    EXPECT_EQ(failure->sqlstate, "22003") << failure->message;  // numeric value out of range
  }
  EXPECT_EQ(flow(f).lease_holder, std::nullopt);
}

TEST_F(PostgresJournalTest, IncompleteFlowsSplitsOnLeaseExpiry) {
  begin("d-unleased");
  FlowId expired = begin("c-expired");
  FlowId live = begin("b-live");
  FlowId done = begin("e-done");
  FlowId failed = begin("f-failed");
  ASSERT_TRUE(*journal_->acquire_lease(expired, "h", TtlMs(0)));
  ASSERT_TRUE(*journal_->acquire_lease(live, "h", TtlMs(100'000)));
  ASSERT_TRUE(journal_->complete_flow(done, FlowStatus::Completed).ok());
  ASSERT_TRUE(journal_->complete_flow(failed, FlowStatus::Failed).ok());
  std::this_thread::sleep_for(5ms);

  auto ids = [](const std::vector<FlowDescriptor>& flows) {
    std::vector<std::string> out;
    for (const auto& f : flows) out.push_back(f.flow_id.str());
    return out;
  };
  auto takeover = journal_->incomplete_flows(true);
  ASSERT_TRUE(takeover.ok()) << takeover.error().display();
  EXPECT_EQ(ids(*takeover), (std::vector<std::string>{"c-expired", "d-unleased", "f-failed"}));
  auto unfinished = journal_->incomplete_flows(false);
  ASSERT_TRUE(unfinished.ok());
  EXPECT_EQ(ids(*unfinished), (std::vector<std::string>{"b-live", "c-expired", "d-unleased", "f-failed"}));

  EXPECT_FALSE(*journal_->take_over_lease(live, "someone-else", "me", TtlMs(1000)));
  ASSERT_TRUE(*journal_->take_over_lease(live, "h", "me", TtlMs(1000)));
  EXPECT_EQ(flow(live).lease_holder, "me");
}

TEST_F(PostgresJournalTest, ListsComeInTheirOrder) {
  for (const char* id : {"x", "z", "y"}) {
    begin(id, "py:a");
    std::this_thread::sleep_for(3ms);  // distinct created_at on the server's clock
  }
  begin("other", "py:b");
  ASSERT_TRUE(journal_->complete_flow(FlowId("y"), FlowStatus::Dead).ok());
  auto flows = journal_->flows_by_entrypoint("py:a");
  ASSERT_TRUE(flows.ok());
  ASSERT_EQ(flows->size(), 3u);
  EXPECT_EQ((*flows)[0].flow_id, FlowId("x"));
  EXPECT_EQ((*flows)[1].flow_id, FlowId("z"));
  EXPECT_EQ((*flows)[2].flow_id, FlowId("y"));
  EXPECT_EQ((*flows)[2].status, FlowStatus::Dead);
  EXPECT_TRUE(journal_->flows_by_entrypoint("py:none")->empty());

  FlowId f = FlowId("x");
  for (uint64_t seq : {10u, 2u, 1000002u, 0u}) {
    ASSERT_TRUE(
        journal_->record_step(f, seq, StepKey("k" + std::to_string(seq)), running_step(1)).ok());
  }
  ASSERT_TRUE(journal_->record_step(FlowId("z"), 1, StepKey("other"), running_step(1)).ok());
  auto steps = journal_->steps_for_flow(f);
  ASSERT_TRUE(steps.ok());
  std::vector<std::string> keys;
  for (const auto& [key, step] : *steps) keys.push_back(key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k2", "k10", "k1000002"}));
  EXPECT_TRUE(journal_->steps_for_flow(FlowId("ghost"))->empty());

  auto from = journal_->steps_from(f, 2);
  ASSERT_TRUE(from.ok()) << from.error().display();
  std::vector<std::pair<uint64_t, std::string>> numbered;
  for (const auto& s : *from) numbered.emplace_back(s.seq, s.key.str());
  EXPECT_EQ(numbered, (std::vector<std::pair<uint64_t, std::string>>{{2, "k2"}, {10, "k10"}, {1000002, "k1000002"}}));
  EXPECT_EQ((*from)[0].outcome, running_step(1));
  EXPECT_TRUE(journal_->steps_from(f, 1000003)->empty());
}

TEST_F(PostgresJournalTest, CacheEntriesExpireOnTheServerClockAndAreSweptAtOpening) {
  ASSERT_TRUE(journal_->put_cache(CacheKey("a"), Bytes{1, 0, 2}, TtlMs(100'000)).ok());
  ASSERT_TRUE(journal_->put_cache(CacheKey("zero"), Bytes{2}, TtlMs(0)).ok());
  ASSERT_TRUE(journal_->put_cache(CacheKey("short"), Bytes{3}, TtlMs(30)).ok());
  ASSERT_TRUE(journal_->put_cache(CacheKey("empty"), Bytes{}, TtlMs(100'000)).ok());
  EXPECT_EQ(*journal_->get_cache(CacheKey("a")), (Bytes{1, 0, 2}));
  EXPECT_EQ(*journal_->get_cache(CacheKey("empty")), Bytes{});
  EXPECT_EQ(*journal_->get_cache(CacheKey("zero")), std::nullopt);
  EXPECT_EQ(*journal_->get_cache(CacheKey("missing")), std::nullopt);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*journal_->get_cache(CacheKey("short")), std::nullopt);

  // Reads never delete; replacing sets value and expiry.
  RawPg db(db_->url());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM cache"), "4");
  ASSERT_TRUE(journal_->put_cache(CacheKey("zero"), Bytes{7, 8}, TtlMs(100'000)).ok());
  EXPECT_EQ(*journal_->get_cache(CacheKey("zero")), (Bytes{7, 8}));

  reopen();
  EXPECT_EQ(db.scalar("SELECT string_agg(key, ',' ORDER BY key) FROM cache"), "a,empty,zero");
}

TEST(PostgresJournalReadOnlyTest, ADatabaseWithoutAJournalIsSaidSoAndStaysEmpty) {
  TROV_NEED_PG_SERVER();
  TestDatabase db;
  auto j = PostgresJournal::open_read_only(db.url());
  ASSERT_FALSE(j.ok());
  const PostgresFailure* f = postgres_failure(j.error());
  ASSERT_NE(f, nullptr) << j.error().display();
  EXPECT_EQ(f->sqlstate, PostgresJournal::kNoJournalState);
  EXPECT_EQ(f->message, "no table flows: the database holds no journal");
  RawPg raw(db.url());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
}

TEST_F(PostgresJournalTest, AReadOnlyJournalReadsAndChangesNothing) {
  FlowId f = begin("f1");
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("k1"), running_step(1)).ok());
  ASSERT_TRUE(journal_->put_cache(CacheKey("gone"), Bytes{1}, TtlMs(0)).ok());
  journal_.reset();

  auto j = PostgresJournal::open_read_only(db_->url());
  ASSERT_TRUE(j.ok()) << j.error().display();
  auto ro = std::move(j).value();
  auto read = ro->get_flow(f);
  ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "no row" : read.error().display());
  EXPECT_EQ(ro->steps_from(f, 0)->size(), 1u);
  EXPECT_EQ(ro->connections(), 1u) << "one connection is enough to read";

  // No sweep at opening, and every write is refused by the server.
  RawPg raw(db_->url());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM cache"), "1");
  auto write = ro->begin_flow(NewFlow{FlowId("f2"), "py:m:main", "args", std::nullopt});
  ASSERT_FALSE(write.ok());
  ASSERT_NE(postgres_failure(write.error()), nullptr) << write.error().display();
  EXPECT_EQ(postgres_failure(write.error())->sqlstate, "25006") << write.error().display();
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM flows"), "1");
}

TEST_F(PostgresJournalTest, RowsOutsideTheSchemaAreCorruptAndWrongTypesFailTheRead) {
  FlowId f = begin("f");
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("good"), running_step(1)).ok());
  RawPg db(db_->url());
  // A foreign writer that dropped the CHECK constraints.
  db.exec("ALTER TABLE steps DROP CONSTRAINT steps_kind_check");
  db.exec("ALTER TABLE flows DROP CONSTRAINT flows_status_check");
  db.exec("INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, started_at) "
          "VALUES ('f', 2, 'k', 'Effect', 1, 'ok', 1), ('f', 3, 'k', 'effect', -1, 'ok', 1), "
          "('f', 4, 'k', 'effect', 1, 'ok', 1)");
  db.exec("UPDATE steps SET error_class = 'Conn' WHERE seq = 4");
  db.exec("INSERT INTO flows VALUES ('bad', 'py:m:main', 'a', NULL, 'paused', NULL, NULL, 5, 5)");

  auto kind = journal_->step_at(f, 2);
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().display(),
            "journal column `steps.kind` holds a value outside the schema contract: \"Effect\"");
  EXPECT_EQ(journal_->lookup_step(f, 3, StepKey("k")).error(), corrupt("steps.attempt", -1));
  EXPECT_EQ(journal_->step_at(f, 4).error(), corrupt_text("steps.error_class", "Conn"));
  // One bad row fails a whole list.
  EXPECT_EQ(journal_->steps_for_flow(f).error(), corrupt_text("steps.kind", "Effect"));
  EXPECT_EQ(journal_->flows_by_entrypoint("py:m:main").error(), corrupt_text("flows.status", "paused"));
  EXPECT_EQ(journal_->get_flow(FlowId("bad")).error(), corrupt_text("flows.status", "paused"));
  EXPECT_TRUE(journal_->step_at(f, 1).ok());

  // A column of another type than the schema's fails with a Postgres error.
  db.exec("ALTER TABLE steps ALTER COLUMN attempt TYPE integer");
  db.exec("ALTER TABLE cache ALTER COLUMN value TYPE text USING encode(value, 'hex')");
  db.exec("INSERT INTO cache VALUES ('t', 'abc', 9000000000000)");
  auto attempt = journal_->step_at(f, 1);
  ASSERT_FALSE(attempt.ok());
  ASSERT_NE(postgres_failure(attempt.error()), nullptr) << attempt.error().display();
  EXPECT_EQ(attempt.error().display(),
            "journal storage error: column 2 (attempt) has type OID 23, not bigint");
  auto cached = journal_->get_cache(CacheKey("t"));
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error().display(), "journal storage error: column 0 (value) has type text, not bytea");
}

TEST_F(PostgresJournalTest, ManyThreadsShareOneJournal) {
  // Twice as many threads as connections: some wait for a connection to come back.
  constexpr int kThreads = 2 * static_cast<int>(PostgresJournal::kConnections);
  constexpr int kSteps = 30;
  FlowId f = begin("shared");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        uint64_t seq = static_cast<uint64_t>(t * kSteps + i);
        StepOutcome s = running_step(i);
        s.payload = Bytes(static_cast<size_t>(i), static_cast<uint8_t>(t));
        if (!journal_->record_step(f, seq, StepKey("t" + std::to_string(t)), s).ok()) ++failures;
        // Each call commits before it returns: the next call of this thread, on
        // whichever connection, sees it.
        auto back = journal_->step_at(f, seq);
        if (!back.ok() || !back->has_value() || (*back)->second.payload != s.payload) ++failures;
        if (!journal_->acquire_lease(f, "t" + std::to_string(t), TtlMs(0)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(journal_->steps_for_flow(f)->size(), static_cast<size_t>(kThreads * kSteps));
  // Never more connections than the pool's size, each one a session of the server.
  EXPECT_LE(journal_->connections(), PostgresJournal::kConnections);
  RawPg db(db_->url());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_->name() +
                      "' AND application_name = 'trov-journal'"),
            std::to_string(journal_->connections()));
  EXPECT_EQ(journal_threads(), 0);
}

TEST_F(PostgresJournalTest, AForkedChildGetsWorkerGoneAtOnceAndCanLetTheJournalGo) {
  FlowId f = begin("f");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Its connections are the parent's sessions: none may be used here.
    auto r = journal_->get_flow(f);
    bool gone = !r.ok() && r.error() == Error(WorkerGone{});
    journal_.reset();
    _exit(gone ? 0 : 3);
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child hung";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent's journal is untouched.
  EXPECT_EQ(flow(f).flow_id, f);
}

// A TCP port that accepts connections into its backlog and never answers: a
// server that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PostgresJournalOpenTest, ASilentServerFailsAfterTheDefaultConnectTimeOut) {
  SilentServer silent;
  const std::string url = "postgres://app:hunter2-secret@127.0.0.1:" + std::to_string(silent.port()) + "/db";
  auto start = std::chrono::steady_clock::now();
  auto j = PostgresJournal::open(url);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(j.ok());
  ASSERT_NE(postgres_failure(j.error()), nullptr) << j.error().display();
  EXPECT_EQ(j.error().display().find("hunter2"), std::string::npos) << j.error().display();
  // About ten seconds: not at once, and not for ever.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 60s);
}

TEST(PostgresJournalOpenTest, BadConnectionStringsFailAtOnceWithoutShowingThePassword) {
  SilentServer silent;
  struct Case {
    std::string conninfo;
    std::string says;
  };
  const Case cases[] = {
      {"postgres://app:s3cret%zz@127.0.0.1/db", "percent"},
      {"postgres://app:s3cret@127.0.0.1:notaport/db", "port"},
      {"postgres://app:s3cret@127.0.0.1/db?nosuchoption=1", "nosuchoption"},
      {"postgres://app:s3cret@127.0.0.1:1/db", "127.0.0.1"},  // refused
      {"postgres://app:s3cret@127.0.0.1:" + std::to_string(silent.port()) + "/db?connect_timeout=1",
       "timeout"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (auto server = trov_journal::testing::server_url()) {
    // TLS demanded of a server that offers none (the test server): refused by it.
    std::string url = *server;
    url.insert(url.find('@'), ":s3cret");
    all.push_back({url + "/postgres?sslmode=require", "SSL"});
  }
  for (const auto& c : all) {
    auto start = std::chrono::steady_clock::now();
    auto j = PostgresJournal::open(c.conninfo);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(j.ok()) << c.conninfo;
    ASSERT_NE(postgres_failure(j.error()), nullptr) << j.error().display();
    const std::string text = j.error().display();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_LT(took, 8s) << c.conninfo;
  }
}

// Stops or starts the test server through the helper scripts/pg_server.sh leaves.
bool server_ctl(const char* action) {
  const char* ctl = std::getenv("TROV_TEST_PG_CTL");
  if (ctl == nullptr) return false;
  return std::system((std::string("'") + ctl + "' " + action + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(PostgresJournalTest, AServerRestartFailsOperationsClearlyUntilItIsBack) {
  if (std::getenv("TROV_TEST_PG_CTL") == nullptr) GTEST_SKIP() << "TROV_TEST_PG_CTL is not set";
  FlowId f = begin("f");
  ASSERT_TRUE(server_ctl("stop"));
  // Every operation fails with a Postgres error, at once: its connection is
  // broken and cannot connect again while the server is down.
  for (size_t i = 0; i < 2 * PostgresJournal::kConnections; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = journal_->get_flow(f);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(postgres_failure(r.error()), nullptr) << r.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
  ASSERT_TRUE(server_ctl("start"));
  // Back: the connection connects again before its next statement.
  for (size_t i = 0; i < 2 * PostgresJournal::kConnections; ++i) {
    auto r = journal_->get_flow(f);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().display();
    EXPECT_TRUE(r->has_value());
  }
  EXPECT_TRUE(journal_->record_step(f, 1, StepKey("k"), running_step(1)).ok());

  // A restart while the journal is idle: every connection is broken without
  // knowing it, and the first statement on each finds out. Idempotent statements
  // are sent again on a new connection, which prepares them again, so none of
  // them is lost.
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(600'000)));
  ASSERT_TRUE(server_ctl("stop"));
  ASSERT_TRUE(server_ctl("start"));
  for (uint64_t i = 0; i < 2 * PostgresJournal::kConnections; ++i) {
    auto r = journal_->record_step_under_lease(f, "a", 10 + i, StepKey("k"), running_step(1),
                                               i % 2 ? Durability::Process : Durability::Relaxed);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().display();
    EXPECT_TRUE(*r) << i;
  }
  auto steps = journal_->steps_for_flow(f);
  ASSERT_TRUE(steps.ok());
  EXPECT_EQ(steps->size(), 1 + 2 * PostgresJournal::kConnections);
}

}  // namespace
}  // namespace trov_journal

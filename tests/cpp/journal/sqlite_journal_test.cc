/*
 * Tests the SQLite-backed flow journal through its public calls, and checks the stored file
 * through a second raw connection (RawDb) that reads rows or writes ones the journal's API would
 * refuse. SqliteJournalTest opens a journal on a temporary file with a ManualClock that starts at
 * 1'000'000 ms, so every timestamp and lease expiry in the assertions is that start plus the
 * advances made. DurableWriteTest opens through the CountingVfs URI instead, so tests can count,
 * slow, hold or fail the log syncs behind Power-durability writes. The standalone open tests cover
 * schema creation, foreign files, concurrent processes, busy-lock retries and paths that cannot
 * hold a journal.
 */
#include "trov_journal/sqlite_journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <limits>
#include <sstream>
#include <thread>

#include "counting_vfs.h"
#include "temp_dir.h"
#include "trov_journal/convert.h"

namespace trov_journal {
namespace {

using testing::CountingVfs;
using testing::TempDir;
using namespace std::chrono_literals;

// Largest value a signed 64-bit SQLite INTEGER holds; the tests use it as the top of the accepted
// range for seqs and lease expiries.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// A second, plain connection to inspect or tamper with the file behind the
// journal's back, as a user's database tool would.
class RawDb {
 public:
  // Opens read-write and creates the file if absent, so a RawDb made before any journal can create
  // the file itself, as ALockReleasedWithinTheRetriesIsWaitedFor needs.
  explicit RawDb(const std::string& path) {
    auto c = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c) ADD_FAILURE() << c.error().message;
    conn_ = std::move(c).value();
    // The 5 s busy timeout lets this connection wait out locks held by the journal instead of
    // failing at once with SQLITE_BUSY.
    EXPECT_TRUE(conn_.exec("PRAGMA busy_timeout = 5000").ok());
  }

  // A fatal assertion inside a void helper returns only from this helper, so the calling test
  // keeps running after a failed statement.
  void exec(const std::string& sql) {
    auto r = conn_.exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  // The first column of the first row, as text ("" when there is no row, "NULL"
  // for NULL).
  std::string scalar(const std::string& sql) {
    // A prepare failure comes back as text rather than as an assertion, so it shows up as a
    // mismatched value in the caller's EXPECT_EQ.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn_.handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return std::string("prepare failed: ") + sqlite3_errmsg(conn_.handle());
    }
    std::string out;
    // Only the first step is taken; any further rows are discarded by the finalize below.
    if (sqlite3_step(st) == SQLITE_ROW) {
      if (sqlite3_column_type(st, 0) == SQLITE_NULL) {
        out = "NULL";
      } else {
        // sqlite3_column_text turns an INTEGER into its decimal text, which is why counts are
        // compared against strings such as "5".
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
    return out;
  }

  // Exposes the raw connection for statements that are expected to fail, where exec's assertion
  // would be wrong.
  sqlite::Connection& conn() { return conn_; }

 private:
  sqlite::Connection conn_;
};

// Each test gets a fresh temporary directory and journal file; clock_ is kept outside the journal
// so that reopen can replace the journal while time carries on.
class SqliteJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With time starting at 1'000'000 ms, a 1000 ms lease taken at once expires at 1'001'000, as
    // the lease tests assert.
    clock_ = std::make_shared<ManualClock>(1'000'000);
    path_ = dir_.file("journal.db");
    reopen();
  }

  void reopen() {
    // Drops the fixture's reference to the old journal before opening the same file again, so the
    // opening steps run against an existing journal, such as the cache sweep that
    // OpeningSweepsExpiredCacheEntries checks.
    journal_.reset();
    auto j = SqliteJournal::open(path_, clock_);
    ASSERT_TRUE(j.ok()) << j.error().display();
    journal_ = std::move(j).value();
  }

  // The value begin_flow returns is ignored and the id passed in is returned, so the helper also
  // serves when the flow already exists.
  FlowId begin(const std::string& id, const std::string& entrypoint = "py:m:main") {
    auto r = journal_->begin_flow(NewFlow{FlowId(id), entrypoint, "args", std::nullopt});
    EXPECT_TRUE(r.ok()) << r.error().display();
    return FlowId(id);
  }

  // When the read fails or the flow is absent, this records a non-fatal failure and returns a
  // default descriptor, so later comparisons fail instead of dereferencing an empty optional.
  FlowDescriptor flow(const FlowId& id) {
    auto r = journal_->get_flow(id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id;
    return r.ok() && r->has_value() ? **r : FlowDescriptor{};
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SqliteJournal> journal_;
};

// An effect step still in progress at attempt 0, with no payload, error class or end time; tests
// use it as the baseline outcome and compare rows read back against it.
StepOutcome running_step(int64_t started_at) {
  return StepOutcome{.kind = StepKind::Effect,
                     .attempt = 0,
                     .status = StepStatus::Running,
                     .payload = std::nullopt,
                     .error_class = std::nullopt,
                     .started_at = started_at,
                     .ended_at = std::nullopt};
}

// Lists the tables and indexes by name from sqlite_master; sqlite_sequence is left out because
// SQLite creates it for AUTOINCREMENT tables, and indexes without sql are the automatic ones
// SQLite makes for keys.
TEST_F(SqliteJournalTest, OpeningANewFileCreatesTheSchemaOnce) {
  RawDb db(path_);
  EXPECT_EQ(db.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                      "WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name)"),
            "cache,flows,outbox,steps,trov_meta");
  EXPECT_EQ(db.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                      "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name)"),
            "cache_expiry,flows_incomplete,steps_by_key");
  EXPECT_EQ(db.scalar("SELECT value FROM trov_meta WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  // attempt must be NOT NULL with a default of 1, which TheSchemaHoldsItsConstraints relies on
  // when it inserts a step without that column.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_table_info('steps') WHERE name = 'attempt' "
                      "AND dflt_value = '1' AND \"notnull\" = 1"),
            "1");

  // Two more opens of an initialised file must leave the single schema_version row in trov_meta as
  // it is.
  reopen();
  reopen();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM trov_meta"), "1");
}

TEST_F(SqliteJournalTest, TheSchemaHoldsItsConstraints) {
  RawDb db(path_);
  begin("f");
  // The CHECK sets, the NOT NULL columns and the foreign key are part of the
  // stored contract: a foreign writer cannot put these rows in.
  const char* refused[] = {
      "INSERT INTO flows VALUES ('g', 'e', 'a', NULL, 'Running', NULL, NULL, 1, 1)",
      "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) "
      "VALUES ('f', 1, 'k', 'Effect', 'ok', 1)",
      "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) "
      "VALUES ('f', 1, 'k', 'effect', 'done', 1)",
      "INSERT INTO cache VALUES ('k', NULL, 1)",
      "INSERT INTO outbox (flow_id, destination, payload, status) VALUES ('f', 'd', x'00', 'x')",
  };
  // foreign_keys is a per-connection setting, off by default in SQLite, so it is turned on in the
  // same exec to give the raw connection the journal's checks.
  for (const char* sql : refused) {
    auto r = db.conn().exec("PRAGMA foreign_keys = ON; " + std::string(sql));
    EXPECT_FALSE(r.ok()) << sql;
  }
  // The same step with a lowercase kind, an 'ok' outcome and no attempt column is accepted, and
  // the default fills attempt with 1.
  db.exec("INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) "
          "VALUES ('f', 1, 'k', 'effect', 'ok', 1)");
  EXPECT_EQ(db.scalar("SELECT attempt FROM steps WHERE seq = 1"), "1");
}

// A file whose only table is flows passes as initialised: opening neither adds the other tables
// nor fails, and the gaps show only when a call touches them.
TEST(SqliteJournalOpenTest, AFileWithAFlowsTableIsTakenAsInitialised) {
  TempDir dir;
  std::string path = dir.file("foreign.db");
  {
    RawDb db(path);
    db.exec("CREATE TABLE flows (flow_id TEXT PRIMARY KEY, entrypoint TEXT NOT NULL, args_hash "
            "TEXT NOT NULL, code_hash TEXT, status TEXT NOT NULL, lease_holder TEXT, "
            "lease_expires INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)");
  }
  // The cache sweep fails on the missing table; that must not fail the opening.
  auto j = SqliteJournal::open(path, std::make_shared<ManualClock>(5));
  ASSERT_TRUE(j.ok()) << j.error().display();
  RawDb db(path);
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"),
            "flows");
  // begin_flow needs only the flows table and succeeds; put_cache reaches the missing cache table
  // and surfaces as a plain SQLITE_ERROR.
  EXPECT_TRUE((*j)->begin_flow(NewFlow{FlowId("f"), "e", "a", std::nullopt}).ok());
  auto put = (*j)->put_cache(CacheKey("k"), Bytes{1}, TtlMs(10));
  ASSERT_FALSE(put.ok());
  ASSERT_NE(put.error().get_if<SqliteFailure>(), nullptr);
  EXPECT_EQ(put.error().get_if<SqliteFailure>()->primary_code(), SQLITE_ERROR);
}

TEST_F(SqliteJournalTest, BeginFlowTwiceKeepsTheFirstRow) {
  auto first = journal_->begin_flow(NewFlow{FlowId("f1"), "py:m:main", "a1", "code-1"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, FlowId("f1"));
  // After the clock moves, a replaced row would show a later created_at or updated_at; the
  // expected descriptor keeps 1'000'000 for both and the first call's entrypoint and hashes.
  clock_->advance(50);
  auto second = journal_->begin_flow(NewFlow{FlowId("f1"), "py:other", "a2", "code-2"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, FlowId("f1"));

  EXPECT_EQ(flow(FlowId("f1")), (FlowDescriptor{.flow_id = FlowId("f1"),
                                                .entrypoint = "py:m:main",
                                                .args_hash = "a1",
                                                .code_hash = "code-1",
                                                .status = FlowStatus::Running,
                                                .lease_holder = std::nullopt,
                                                .lease_expires = std::nullopt,
                                                .created_at = 1'000'000,
                                                .updated_at = 1'000'000}));
  // Empty texts are values like any other, not absences.
  ASSERT_TRUE(journal_->begin_flow(NewFlow{FlowId(""), "", "", ""}).ok());
  FlowDescriptor empty = flow(FlowId(""));
  EXPECT_EQ(empty.entrypoint, "");
  EXPECT_EQ(empty.code_hash, "");

  // An unknown id is a successful read of an empty optional, not an error.
  auto missing = journal_->get_flow(FlowId("nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(SqliteJournalTest, RecordStepUpsertKeepsStartedAtAndReplacesTheRest) {
  FlowId f = begin("f");
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("GET a#h"), running_step(100)).ok());

  StepOutcome done{.kind = StepKind::Time,
                   .attempt = 3,
                   .status = StepStatus::Error,
                   .payload = Bytes{0xc3},
                   .error_class = ErrorClass::Timeout,
                   .started_at = 999,  // ignored: the first start stays
                   .ended_at = 250};
  // The second write uses a new key and changes every field; the row at seq 1 takes them all
  // except started_at.
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("GET b#h"), done).ok());

  StepOutcome expected = done;
  expected.started_at = 100;
  auto at = journal_->step_at(f, 1);
  ASSERT_TRUE(at.ok() && at->has_value());
  EXPECT_EQ((*at)->first, StepKey("GET b#h"));
  EXPECT_EQ((*at)->second, expected);

  // The old key no longer matches seq 1, so a lookup matches only when flow, seq and key all agree
  // with the stored row.
  auto old_key = journal_->lookup_step(f, 1, StepKey("GET a#h"));
  ASSERT_TRUE(old_key.ok());
  EXPECT_FALSE(old_key->has_value());
  auto new_key = journal_->lookup_step(f, 1, StepKey("GET b#h"));
  ASSERT_TRUE(new_key.ok() && new_key->has_value());
  EXPECT_EQ(**new_key, expected);

  // Writing the same outcome again leaves the same row; absent fields go back
  // to NULL when overwritten.
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("GET b#h"), done).ok());
  EXPECT_EQ(journal_->step_at(f, 1)->value().second, expected);
  // Rewriting with running_step(5) clears payload, error class and ended_at, resets attempt to 0
  // and kind to Effect, and keeps started_at at 100, which gives exactly running_step(100).
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("GET b#h"), running_step(5)).ok());
  EXPECT_EQ(journal_->step_at(f, 1)->value().second, running_step(100));

  auto empty_seq = journal_->step_at(f, 2);
  ASSERT_TRUE(empty_seq.ok());
  EXPECT_FALSE(empty_seq->has_value());
}

// Bytes{} must round-trip as an empty blob, distinct from the NULL stored for nullopt, both in
// steps and in the cache.
TEST_F(SqliteJournalTest, AnEmptyPayloadStaysDistinctFromNone) {
  FlowId f = begin("f");
  StepOutcome s = running_step(1);
  s.payload = Bytes{};
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("k"), s).ok());
  ASSERT_TRUE(journal_->record_step(f, 2, StepKey("k"), running_step(1)).ok());
  auto steps = journal_->steps_for_flow(f);
  ASSERT_TRUE(steps.ok());
  ASSERT_EQ(steps->size(), 2u);
  // steps_for_flow returns rows in seq order, so index 0 is seq 1 and index 1 is seq 2.
  EXPECT_EQ((*steps)[0].second.payload, Bytes{});
  EXPECT_EQ((*steps)[1].second.payload, std::nullopt);

  ASSERT_TRUE(journal_->put_cache(CacheKey("k"), Bytes{}, TtlMs(10)).ok());
  auto got = journal_->get_cache(CacheKey("k"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Bytes{});
}

// No flow named ghost exists, so the insert breaks the steps-to-flows foreign key.
TEST_F(SqliteJournalTest, RecordStepOfAnUnknownFlowFailsOnTheForeignKey) {
  auto r = journal_->record_step(FlowId("ghost"), 1, StepKey("k"), running_step(1));
  ASSERT_FALSE(r.ok());
  const auto* f = r.error().get_if<SqliteFailure>();
  ASSERT_NE(f, nullptr) << r.error().display();
  // The failure keeps SQLite's extended result code, and its display is the storage prefix
  // followed by SQLite's own message.
  EXPECT_EQ(f->code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(r.error().display(), "journal storage error: " + f->message);
}

TEST_F(SqliteJournalTest, SeqBeyondTheSignedRangeFailsBeforeTheDatabase) {
  // 2^63 is one past kI64Max and does not fit a signed SQLite INTEGER; every call must refuse it
  // with a corrupt_text error that names seq and the decimal value.
  const uint64_t too_big = uint64_t{1} << 63;
  const Error expected = corrupt_text("seq", "9223372036854775808");
  // The flow does not exist: reaching the database would give a foreign-key error.
  auto rec = journal_->record_step(FlowId("ghost"), too_big, StepKey("k"), running_step(1));
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error(), expected);
  auto look = journal_->lookup_step(FlowId("ghost"), too_big, StepKey("k"));
  ASSERT_FALSE(look.ok());
  EXPECT_EQ(look.error(), expected);
  auto at = journal_->step_at(FlowId("ghost"), too_big);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error(), expected);

  FlowId f = begin("f");
  // kI64Max itself is the largest accepted seq and round-trips.
  ASSERT_TRUE(journal_->record_step(f, uint64_t{kI64Max}, StepKey("k"), running_step(1)).ok());
  EXPECT_TRUE(journal_->step_at(f, uint64_t{kI64Max})->has_value());
}

TEST_F(SqliteJournalTest, CompleteFlowTransitions) {
  FlowId f = begin("f");
  // A lease is taken first so that completion can be seen to clear both holder and expiry.
  ASSERT_TRUE(*journal_->acquire_lease(f, "me", TtlMs(1000)));

  clock_->advance(10);
  ASSERT_TRUE(journal_->complete_flow(f, FlowStatus::Failed).ok());
  FlowDescriptor d = flow(f);
  EXPECT_EQ(d.status, FlowStatus::Failed);
  EXPECT_EQ(d.lease_holder, std::nullopt);
  EXPECT_EQ(d.lease_expires, std::nullopt);
  // updated_at is the clock at completion: 1'000'000 + 10.
  EXPECT_EQ(d.updated_at, 1'000'010);

  // A failed flow may be reopened: running and unleased.
  clock_->advance(10);
  ASSERT_TRUE(journal_->complete_flow(f, FlowStatus::Running).ok());
  EXPECT_EQ(flow(f).status, FlowStatus::Running);
  EXPECT_EQ(flow(f).updated_at, 1'000'020);

  clock_->advance(10);
  ASSERT_TRUE(journal_->complete_flow(f, FlowStatus::Completed).ok());
  const FlowDescriptor completed = flow(f);
  EXPECT_EQ(completed.status, FlowStatus::Completed);

  // Completed is final.
  clock_->advance(10);
  // Every status, Completed included, is accepted without error yet leaves the row exactly as it
  // was, updated_at too, even though the clock has moved on by 10.
  for (auto s : {FlowStatus::Failed, FlowStatus::Running, FlowStatus::Dead,
                 FlowStatus::Completed}) {
    ASSERT_TRUE(journal_->complete_flow(f, s).ok());
    EXPECT_EQ(flow(f), completed);
  }
  // Completing an unknown flow succeeds, with nothing reported about the missing row.
  EXPECT_TRUE(journal_->complete_flow(FlowId("ghost"), FlowStatus::Dead).ok());
}

TEST_F(SqliteJournalTest, LeasesAreGrantedRefusedTakenOverAndRenewed) {
  FlowId f = begin("f");
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(1000)));
  EXPECT_EQ(flow(f).lease_holder, "a");
  EXPECT_EQ(flow(f).lease_expires, 1'001'000);

  // Held by a until 1'001'000 inclusive.
  clock_->advance(1000);
  // At 1'001'000 the lease is still live, so b is refused, and the refusal leaves updated_at at
  // the time of a's grant.
  EXPECT_FALSE(*journal_->acquire_lease(f, "b", TtlMs(1000)));
  EXPECT_EQ(flow(f).lease_holder, "a");
  EXPECT_EQ(flow(f).updated_at, 1'000'000);

  // The holder renews at any time, even at the last instant.
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(500)));
  // Renewal counts from now: 1'001'000 + 500 = 1'001'500, and updated_at moves to now.
  EXPECT_EQ(flow(f).lease_expires, 1'001'500);
  EXPECT_EQ(flow(f).updated_at, 1'001'000);

  // Once expired, another holder takes over and the first holder's renewal fails.
  clock_->advance(501);
  // At 1'001'501 the lease is one ms past its expiry, so b takes it; a's later attempt then counts
  // as another holder's.
  ASSERT_TRUE(*journal_->acquire_lease(f, "b", TtlMs(1000)));
  EXPECT_EQ(flow(f).lease_holder, "b");
  EXPECT_FALSE(*journal_->acquire_lease(f, "a", TtlMs(1000)));
  EXPECT_EQ(flow(f).lease_holder, "b");

  // An unknown flow, a Completed one and a Dead one all refuse a lease with false rather than with
  // an error.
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

TEST_F(SqliteJournalTest, WritesUnderALeaseLandOnlyWhileItsHolderHoldsItLive) {
  FlowId f = begin("f");
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(1000)));
  const StepKey key("t#-");
  // The holder writes; nobody else does, and a refused write leaves no row.
  EXPECT_TRUE(*journal_->record_step_under_lease(f, "a", 1, key, running_step(1), Durability::Process));
  EXPECT_FALSE(*journal_->record_step_under_lease(f, "b", 2, key, running_step(1), Durability::Process));
  EXPECT_FALSE(journal_->step_at(f, 2)->has_value());
  // Renewal extends only one's own live lease.
  clock_->advance(1000);  // the last live instant
  EXPECT_FALSE(*journal_->renew_lease(f, "b", TtlMs(1000)));
  ASSERT_TRUE(*journal_->renew_lease(f, "a", TtlMs(1000)));
  // Renewal at 1'001'000 sets the expiry to 1'001'000 + 1000 = 1'002'000.
  EXPECT_EQ(flow(f).lease_expires, 1'002'000);
  // A lapsed lease is lost even to its own holder: no write, no renewal.
  clock_->advance(1001);
  // The clock is now 1'002'001, one ms past the expiry, so even holder a is refused on writes,
  // renewal and completion.
  EXPECT_FALSE(*journal_->record_step_under_lease(f, "a", 1, key, running_step(2), Durability::Process));
  EXPECT_FALSE(*journal_->renew_lease(f, "a", TtlMs(1000)));
  EXPECT_FALSE(*journal_->complete_flow_under_lease(f, "a", FlowStatus::Completed, Durability::Process));
  EXPECT_EQ(flow(f).status, FlowStatus::Running);
  // Once another holder takes it, the first one's late writes change nothing.
  ASSERT_TRUE(*journal_->acquire_lease(f, "b", TtlMs(1000)));
  StepOutcome late = running_step(1);
  late.status = StepStatus::Ok;
  // Seq 1 still holds the Running outcome that a wrote first, so the refused Ok write changed
  // nothing.
  EXPECT_FALSE(*journal_->record_step_under_lease(f, "a", 1, key, late, Durability::Process));
  EXPECT_EQ((*journal_->step_at(f, 1))->second.status, StepStatus::Running);
  // Releasing by a non-holder returns false and leaves b holding the lease.
  EXPECT_FALSE(*journal_->release_lease(f, "a"));
  EXPECT_EQ(flow(f).lease_holder, "b");
  // The holder completes it; completion clears the lease and ends all writing.
  ASSERT_TRUE(*journal_->complete_flow_under_lease(f, "b", FlowStatus::Completed, Durability::Process));
  EXPECT_EQ(flow(f).status, FlowStatus::Completed);
  EXPECT_EQ(flow(f).lease_holder, std::nullopt);
  EXPECT_FALSE(*journal_->record_step_under_lease(f, "b", 3, key, running_step(3), Durability::Process));
  EXPECT_FALSE(*journal_->complete_flow_under_lease(f, "b", FlowStatus::Failed, Durability::Process));
  EXPECT_EQ(flow(f).status, FlowStatus::Completed);
}

TEST_F(SqliteJournalTest, ReleasingALeaseLetsTheNextEntryTakeItAtOnce) {
  // Release clears the holder but leaves the flow Running, so another entry can acquire it without
  // waiting out the 60 s TTL.
  FlowId f = begin("f");
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(60'000)));
  EXPECT_FALSE(*journal_->acquire_lease(f, "b", TtlMs(1000)));
  ASSERT_TRUE(*journal_->release_lease(f, "a"));
  EXPECT_EQ(flow(f).lease_holder, std::nullopt);
  EXPECT_EQ(flow(f).status, FlowStatus::Running);
  EXPECT_TRUE(*journal_->acquire_lease(f, "b", TtlMs(1000)));
}

TEST_F(SqliteJournalTest, ALeaseWithAnOverflowingTtlSaturates) {
  FlowId f = begin("f");
  // Now plus a TTL of 2^64 − 1 overflows, and the expiry is clamped to kI64Max.
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(std::numeric_limits<uint64_t>::max())));
  EXPECT_EQ(flow(f).lease_expires, kI64Max);
  // 1'000'000 + (kI64Max − 999'999) is kI64Max + 1, one past the range, so this expiry is clamped
  // as well.
  ASSERT_TRUE(*journal_->acquire_lease(f, "a", TtlMs(uint64_t{kI64Max} - 999'999)));
  EXPECT_EQ(flow(f).lease_expires, kI64Max);
  // Such a lease never expires for anybody else.
  clock_->set(kI64Max - 1);
  // Even at kI64Max − 1 the lease is still live, so b is refused.
  EXPECT_FALSE(*journal_->acquire_lease(f, "b", TtlMs(1)));
}

TEST_F(SqliteJournalTest, IncompleteFlowsSplitsOnLeaseExpiry) {
  FlowId unleased = begin("d-unleased");
  FlowId expired = begin("c-expired");
  FlowId live = begin("b-live");
  // Flows are begun out of alphabetical order; the expected lists come back sorted by id, so the
  // results do not follow begin order, and the unleased variable only names its flow.
  FlowId boundary = begin("a-boundary");
  FlowId done = begin("e-done");
  ASSERT_TRUE(*journal_->acquire_lease(expired, "h", TtlMs(10)));
  ASSERT_TRUE(*journal_->acquire_lease(live, "h", TtlMs(1000)));
  ASSERT_TRUE(*journal_->acquire_lease(boundary, "h", TtlMs(100)));
  ASSERT_TRUE(journal_->complete_flow(done, FlowStatus::Completed).ok());
  FlowId failed = begin("f-failed");
  ASSERT_TRUE(journal_->complete_flow(failed, FlowStatus::Failed).ok());
  clock_->advance(100);  // expired ended at +10; boundary ends exactly now

  auto ids = [](const std::vector<FlowDescriptor>& flows) {
    std::vector<std::string> out;
    for (const auto& f : flows) out.push_back(f.flow_id.str());
    return out;
  };
  FlowId dead = begin("g-dead");
  ASSERT_TRUE(journal_->complete_flow(dead, FlowStatus::Dead).ok());
  // Free to resume: running or failed, no live lease. Unfinished: all but done.
  auto takeover = journal_->incomplete_flows(true);
  ASSERT_TRUE(takeover.ok());
  EXPECT_EQ(ids(*takeover), (std::vector<std::string>{"c-expired", "d-unleased", "f-failed"}));
  // With false, every flow that is not Completed is listed, whether leased, failed or dead.
  auto unfinished = journal_->incomplete_flows(false);
  ASSERT_TRUE(unfinished.ok());
  EXPECT_EQ(ids(*unfinished),
            (std::vector<std::string>{"a-boundary", "b-live", "c-expired", "d-unleased", "f-failed", "g-dead"}));
  (void)unleased;
}

TEST_F(SqliteJournalTest, ALeaseIsTakenOverOnlyFromTheHolderNamed) {
  FlowId f = begin("f");
  ASSERT_TRUE(*journal_->acquire_lease(f, "dead", TtlMs(60'000)));
  EXPECT_FALSE(*journal_->take_over_lease(f, "someone-else", "me", TtlMs(1000)));
  EXPECT_EQ(flow(f).lease_holder, "dead");
  // The takeover swaps the holder away from the one named and sets the expiry to now plus the TTL,
  // 1'000'000 + 1000 = 1'001'000, even though the 60 s lease had not run out.
  ASSERT_TRUE(*journal_->take_over_lease(f, "dead", "me", TtlMs(1000)));
  EXPECT_EQ(flow(f).lease_holder, "me");
  EXPECT_EQ(flow(f).lease_expires, 1'001'000);
  // After the swap 'dead' no longer holds the lease, so a second takeover naming it fails.
  EXPECT_FALSE(*journal_->take_over_lease(f, "dead", "other", TtlMs(1000)));
}

TEST_F(SqliteJournalTest, FlowsByEntrypointInCreationOrder) {
  // Creation times are set against both id order and insertion order (x at 30, z at 10, y at 20),
  // so the expected z, y, x can only come from created_at.
  clock_->set(30);
  begin("x", "py:a");
  clock_->set(10);
  begin("z", "py:a");
  clock_->set(20);
  begin("y", "py:a");
  begin("other", "py:b");
  // A Dead flow is still listed, together with its status.
  ASSERT_TRUE(journal_->complete_flow(FlowId("y"), FlowStatus::Dead).ok());

  auto flows = journal_->flows_by_entrypoint("py:a");
  ASSERT_TRUE(flows.ok());
  ASSERT_EQ(flows->size(), 3u);
  EXPECT_EQ((*flows)[0].flow_id, FlowId("z"));
  EXPECT_EQ((*flows)[1].flow_id, FlowId("y"));
  EXPECT_EQ((*flows)[1].status, FlowStatus::Dead);
  EXPECT_EQ((*flows)[2].flow_id, FlowId("x"));

  auto none = journal_->flows_by_entrypoint("py:none");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(SqliteJournalTest, StepsForFlowInSeqOrder) {
  FlowId f = begin("f");
  FlowId g = begin("g");
  // Seqs go in out of order, and a text sort would put k1000002 before k2; the expected order is
  // numeric.
  for (uint64_t seq : {10u, 2u, 1000002u, 0u}) {
    ASSERT_TRUE(
        journal_->record_step(f, seq, StepKey("k" + std::to_string(seq)), running_step(1)).ok());
  }
  // A step of another flow must not appear in f's list.
  ASSERT_TRUE(journal_->record_step(g, 1, StepKey("other"), running_step(1)).ok());
  auto steps = journal_->steps_for_flow(f);
  ASSERT_TRUE(steps.ok());
  std::vector<std::string> keys;
  for (const auto& [key, step] : *steps) keys.push_back(key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k2", "k10", "k1000002"}));
  auto none = journal_->steps_for_flow(FlowId("ghost"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // From a seq on, with the seqs.
  auto from = journal_->steps_from(f, 2);
  ASSERT_TRUE(from.ok());
  std::vector<std::pair<uint64_t, std::string>> numbered;
  for (const auto& s : *from) numbered.emplace_back(s.seq, s.key.str());
  EXPECT_EQ(numbered, (std::vector<std::pair<uint64_t, std::string>>{{2, "k2"}, {10, "k10"}, {1000002, "k1000002"}}));
  EXPECT_EQ((*from)[0].outcome, running_step(1));
  // 1000003 is past the last seq, which gives an empty list; 2^63 fails the same range check as
  // the single-step calls.
  EXPECT_TRUE(journal_->steps_from(f, 1000003)->empty());
  EXPECT_EQ(journal_->steps_from(f, uint64_t{1} << 63).error(), corrupt_text("seq", "9223372036854775808"));
}

TEST_F(SqliteJournalTest, CacheEntriesExpireAtTheirInstant) {
  ASSERT_TRUE(journal_->put_cache(CacheKey("a"), Bytes{1}, TtlMs(100)).ok());
  // A TTL of 0 makes the entry expire at the instant it is written, so it reads as absent at once.
  ASSERT_TRUE(journal_->put_cache(CacheKey("zero"), Bytes{2}, TtlMs(0)).ok());
  EXPECT_EQ(*journal_->get_cache(CacheKey("a")), Bytes{1});
  EXPECT_EQ(*journal_->get_cache(CacheKey("zero")), std::nullopt);
  EXPECT_EQ(*journal_->get_cache(CacheKey("missing")), std::nullopt);

  // At +99 entry a is live; at +100, its expires_at, it reads as absent, so an entry is gone from
  // its expiry instant on.
  clock_->advance(99);
  EXPECT_EQ(*journal_->get_cache(CacheKey("a")), Bytes{1});
  clock_->advance(1);
  EXPECT_EQ(*journal_->get_cache(CacheKey("a")), std::nullopt);

  // Replacing sets both value and expiry; an expired entry is not deleted by reads.
  RawDb db(path_);
  // The two expired entries, a and zero, are still stored: reads hide them but do not delete them.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM cache"), "2");
  ASSERT_TRUE(journal_->put_cache(CacheKey("a"), Bytes{7, 8}, TtlMs(5)).ok());
  EXPECT_EQ(*journal_->get_cache(CacheKey("a")), (Bytes{7, 8}));
  // The new expiry is now plus 5: 1'000'100 + 5 = 1'000'105.
  EXPECT_EQ(db.scalar("SELECT expires_at FROM cache WHERE key = 'a'"), "1000105");
}

TEST_F(SqliteJournalTest, OpeningSweepsExpiredCacheEntries) {
  ASSERT_TRUE(journal_->put_cache(CacheKey("past"), Bytes{1}, TtlMs(10)).ok());
  ASSERT_TRUE(journal_->put_cache(CacheKey("now"), Bytes{2}, TtlMs(20)).ok());
  ASSERT_TRUE(journal_->put_cache(CacheKey("later"), Bytes{3}, TtlMs(21)).ok());
  // At +20, past (expiry +10) and now (expiry +20, this very instant) are both expired and swept
  // by the reopen, while later at +21 survives.
  clock_->advance(20);
  reopen();
  RawDb db(path_);
  EXPECT_EQ(db.scalar("SELECT group_concat(key) FROM cache"), "later");
}

TEST_F(SqliteJournalTest, RowsOutsideTheSchemaAreCorrupt) {
  FlowId f = begin("f");
  ASSERT_TRUE(journal_->record_step(f, 1, StepKey("good"), running_step(1)).ok());
  {
    RawDb db(path_);
    // A foreign writer that skips the CHECK constraints.
    db.exec("PRAGMA ignore_check_constraints = ON");
    db.exec("INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, started_at) "
            "VALUES ('f', 2, 'k', 'Effect', 1, 'ok', 1)");
    db.exec("INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, started_at) "
            "VALUES ('f', 3, 'k', 'effect', -1, 'ok', 1)");
    db.exec("INSERT INTO flows VALUES ('bad', 'py:m:main', 'a', NULL, 'paused', NULL, NULL, 5, 5)");
  }
  // A kind outside the lowercase set is reported as corrupt, with the column name and the stored
  // text quoted.
  auto kind = journal_->step_at(f, 2);
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().display(),
            "journal column `steps.kind` holds a value outside the schema contract: \"Effect\"");
  // A negative attempt is corrupt too, and the error carries its integer value.
  auto attempt = journal_->lookup_step(f, 3, StepKey("k"));
  ASSERT_FALSE(attempt.ok());
  EXPECT_EQ(attempt.error(), corrupt("steps.attempt", -1));

  // One bad row fails a whole list.
  auto steps = journal_->steps_for_flow(f);
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(steps.error(), corrupt_text("steps.kind", "Effect"));
  EXPECT_EQ(journal_->steps_from(f, 0).error(), corrupt_text("steps.kind", "Effect"));
  {
    RawDb db(path_);
    db.exec("DELETE FROM steps WHERE seq IN (2, 3)");
    db.exec("INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, started_at) "
            "VALUES ('f', -4, 'k', 'effect', 1, 'ok', 1)");
  }
  EXPECT_EQ(journal_->steps_from(f, 0)->size(), 1u);  // -4 is below the range asked for
  // With the bad rows gone the full list reads again, because the -4 row has a valid kind and
  // attempt.
  EXPECT_TRUE(journal_->steps_for_flow(f).ok());
  // The flows row with status 'paused' fails both the listing by entrypoint and the single read of
  // that flow.
  auto flows = journal_->flows_by_entrypoint("py:m:main");
  ASSERT_FALSE(flows.ok());
  EXPECT_EQ(flows.error(), corrupt_text("flows.status", "paused"));
  EXPECT_FALSE(journal_->get_flow(FlowId("bad")).ok());
  // The good row still reads.
  EXPECT_TRUE(journal_->step_at(f, 1).ok());
}

TEST_F(SqliteJournalTest, ValuesOfTheWrongStorageClassFailTheRead) {
  FlowId f = begin("f");
  struct Case {
    const char* name;
    const char* insert;
  };
  // Each case breaks the storage class of one column rather than its value; reads must report
  // SQLITE_MISMATCH instead of converting the value.
  const Case cases[] = {
      {"text payload",
       "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, payload, started_at) "
       "VALUES ('f', 1, 'k', 'effect', 'ok', 'text', 1)"},
      {"text started_at",
       "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) "
       "VALUES ('f', 1, 'k', 'effect', 'ok', 'soon')"},
      {"real attempt",
       "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, started_at) "
       "VALUES ('f', 1, 'k', 'effect', 1.5, 'ok', 1)"},
      {"blob step key",
       "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) "
       "VALUES ('f', 1, x'6b', 'effect', 'ok', 1)"},
      {"step key not UTF-8",
       "INSERT INTO steps (flow_id, seq, step_key, kind, outcome, started_at) "
       "VALUES ('f', 1, CAST(x'ff' AS TEXT), 'effect', 'ok', 1)"},
  };
  // The steps table is emptied before each case, so seq 1 holds only that case's row.
  for (const auto& c : cases) {
    {
      RawDb db(path_);
      db.exec("DELETE FROM steps");
      db.exec(c.insert);
    }
    auto r = journal_->step_at(f, 1);
    ASSERT_FALSE(r.ok()) << c.name;
    const auto* failure = r.error().get_if<SqliteFailure>();
    ASSERT_NE(failure, nullptr) << c.name << ": " << r.error().display();
    EXPECT_EQ(failure->code, SQLITE_MISMATCH) << c.name;
  }
  {
    RawDb db(path_);
    // A text lease_expires and a text cache value must fail the flow read, the incomplete listing
    // and the cache read alike.
    db.exec("UPDATE flows SET lease_expires = 'never' WHERE flow_id = 'f'");
    db.exec("INSERT INTO cache VALUES ('t', 'text', 9999999999)");
  }
  // (TEXT sorts after every INTEGER, so the flow counts as holding a live lease.)
  auto flow = journal_->get_flow(f);
  auto live = journal_->incomplete_flows(false);
  auto cached = journal_->get_cache(CacheKey("t"));
  ASSERT_FALSE(flow.ok() || live.ok() || cached.ok());
  EXPECT_NE(flow.error().get_if<SqliteFailure>(), nullptr);
  EXPECT_NE(live.error().get_if<SqliteFailure>(), nullptr);
  EXPECT_NE(cached.error().get_if<SqliteFailure>(), nullptr);
}

TEST_F(SqliteJournalTest, ManyThreadsShareOneJournal) {
  // Eight threads write 50 seqs each into one flow through one journal; seq = t * 50 + i keeps
  // every row distinct, so 400 rows must result.
  constexpr int kThreads = 8;
  constexpr int kSteps = 50;
  FlowId f = begin("shared");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        uint64_t seq = static_cast<uint64_t>(t * kSteps + i);
        StepOutcome s = running_step(i);
        // The payload is i bytes each equal to t, so reading back another thread's row or a torn
        // row would differ in length or content.
        s.payload = Bytes(static_cast<size_t>(i), static_cast<uint8_t>(t));
        if (!journal_->record_step(f, seq, StepKey("t" + std::to_string(t)), s).ok()) ++failures;
        // Reads are cheap, so most of the contention is on them.
        for (int k = 0; k < 10; ++k) {
          auto back = journal_->step_at(f, seq);
          if (!back.ok() || !back->has_value() || (*back)->second.payload != s.payload) {
            ++failures;
          }
        }
        // Only the call's success is checked; whether the lease is granted depends on which thread
        // holds it and is not asserted.
        if (!journal_->acquire_lease(f, "t" + std::to_string(t), TtlMs(0)).ok()) ++failures;
        if (!journal_->get_flow(f).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(journal_->steps_for_flow(f)->size(), static_cast<size_t>(kThreads * kSteps));
}

// A journal whose syncs of the log are counted (and slowed, held or failed on
// demand), with flows leased to "h".
class DurableWriteTest : public ::testing::Test {
 protected:
  // vfs_ is a process-wide instance, so its counters and modes are reset before each open and
  // again in TearDown, which keeps one test's hold or failure out of the next.
  void SetUp() override {
    vfs_.reset();
    // Opening through the CountingVfs URI routes this journal's syncs through vfs_.
    auto j = SqliteJournal::open(CountingVfs::uri(path_), std::make_shared<ManualClock>(1'000'000));
    ASSERT_TRUE(j.ok()) << j.error().display();
    journal_ = std::move(j).value();
  }
  void TearDown() override { vfs_.reset(); }

  // Gives holder "h" a 60 s lease on a new flow, so writes under "h" pass the lease check for the
  // whole test while the clock stands still.
  FlowId leased(const std::string& id) {
    EXPECT_TRUE(journal_->begin_flow(NewFlow{FlowId(id), "py:m:main", "args", std::nullopt}).ok());
    auto got = journal_->acquire_lease(FlowId(id), "h", TtlMs(60'000));
    EXPECT_TRUE(got.ok() && *got) << id;
    return FlowId(id);
  }

  // The key and the Running outcome never change; only the flow, seq, durability and holder vary.
  JournalResult<bool> write(const FlowId& f, uint64_t seq, Durability d, std::string_view holder = "h") {
    return journal_->record_step_under_lease(f, holder, seq, StepKey("k"), running_step(1), d);
  }

  // Polls until `done()` holds, up to 5 s.
  template <class F>
  static bool eventually(F done) {
    // 500 polls of 10 ms make about 5 s; done() is checked once more at the end so the final state
    // decides.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  CountingVfs& vfs_ = CountingVfs::get();
  TempDir dir_;
  std::string path_ = dir_.file("journal.db");
  std::shared_ptr<SqliteJournal> journal_;
};

TEST_F(DurableWriteTest, OnlyPowerWritesSyncTheLogOneSyncEach) {
  FlowId f = leased("f");
  uint64_t seq = 1;
  // Five writes per durability: Relaxed and Process are expected to start no sync and Power
  // exactly one each, so 0, 0 and 5.
  for (auto [durability, syncs_each] : {std::pair{Durability::Relaxed, 0}, {Durability::Process, 0},
                                        {Durability::Power, 1}}) {
    vfs_.reset();
    for (int i = 0; i < 5; ++i) {
      auto w = write(f, seq++, durability);
      ASSERT_TRUE(w.ok() && *w) << static_cast<int>(durability);
    }
    EXPECT_EQ(vfs_.started(), 5 * syncs_each) << static_cast<int>(durability);
  }
  // Completion under a lease follows the same rule: no sync for Process, one for Power.
  for (auto [durability, syncs] : {std::pair{Durability::Process, 0}, {Durability::Power, 1}}) {
    FlowId done = leased("done-" + std::to_string(syncs));
    vfs_.reset();
    auto c = journal_->complete_flow_under_lease(done, "h", FlowStatus::Completed, durability);
    ASSERT_TRUE(c.ok() && *c);
    EXPECT_EQ(vfs_.started(), syncs);
  }
  // A write the lease check refuses wrote nothing: it waits for no sync.
  vfs_.reset();
  auto refused = write(f, seq, Durability::Power, "other");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
  EXPECT_EQ(vfs_.started(), 0);
}

TEST_F(DurableWriteTest, APowerWriteReturnsOnlyAfterASyncBegunAfterItsCommit) {
  FlowId a = leased("a");
  FlowId b = leased("b");
  RawDb other(path_);
  vfs_.reset();  // creating the file synced it
  // hold keeps each sync that starts from ending until permit, so a's write can be caught in the
  // middle of its sync.
  vfs_.hold();
  std::atomic<bool> a_done{false}, b_done{false};
  std::thread ta([&] {
    auto w = write(a, 1, Durability::Power);
    EXPECT_TRUE(w.ok() && *w);
    a_done = true;
  });
  ASSERT_TRUE(vfs_.wait_started(1));  // a's sync has begun, and is held
  std::thread tb([&] {
    auto w = write(b, 1, Durability::Power);
    EXPECT_TRUE(w.ok() && *w);
    b_done = true;
  });
  // b's commit is visible to another connection, so it came after a's sync began.
  EXPECT_TRUE(eventually([&] { return other.scalar("SELECT count(*) FROM steps WHERE flow_id = 'b'") == "1"; }));
  // The pause gives either writer time to return too early before the test checks that neither
  // has.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(a_done || b_done);  // committed, not yet synced: neither reported done

  vfs_.permit();  // a's sync ends; it proves nothing for b, which leads the next one
  EXPECT_TRUE(eventually([&] { return a_done.load(); }));
  // A second sync starts for b and is also held, so b must still be waiting.
  ASSERT_TRUE(vfs_.wait_started(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(b_done);

  // Releasing the second sync lets b return; two syncs in all covered both writes.
  vfs_.permit();
  ta.join();
  tb.join();
  EXPECT_TRUE(b_done);
  EXPECT_EQ(vfs_.started(), 2);
}

TEST_F(DurableWriteTest, ConcurrentPowerWritersShareSyncs) {
  constexpr int kWriters = 16;
  std::vector<FlowId> flows;
  for (int i = 0; i < kWriters; ++i) flows.push_back(leased("w" + std::to_string(i)));
  vfs_.reset();
  vfs_.slow(50ms);  // a slow disk: writers arriving during a sync share the next
  // The latch releases all 16 writers together so that their commits overlap the slowed syncs.
  std::latch start(kWriters);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto w = write(flows[static_cast<size_t>(i)], 1, Durability::Power);
      if (w.ok() && *w) ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kWriters);
  EXPECT_GE(vfs_.started(), 1);
  // At most 8 syncs for 16 writers means at least two writes per sync on average.
  EXPECT_LE(vfs_.started(), kWriters / 2);
  // Every sync that started has ended by the time all the writers have returned.
  EXPECT_EQ(vfs_.ended(), vfs_.started());
}

TEST_F(DurableWriteTest, AFailedSyncFailsItsWriteAndEveryLaterPowerWrite) {
  FlowId f = leased("f");
  // Syncs now fail with SQLITE_IOERR_FSYNC; the write's error keeps that extended code and a
  // message about the write-ahead log.
  vfs_.fail_with(SQLITE_IOERR_FSYNC);
  auto w = write(f, 1, Durability::Power);
  ASSERT_FALSE(w.ok());
  const auto* failure = w.error().get_if<SqliteFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, SQLITE_IOERR_FSYNC);
  EXPECT_NE(failure->message.find("write-ahead log could not be synced"), std::string::npos) << failure->message;

  // The disk answers again, but what the failed sync should have written may be
  // gone: no later write is reported durable, and none is even attempted.
  vfs_.reset();
  auto later = write(f, 2, Durability::Power);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().get_if<SqliteFailure>()->code, SQLITE_IOERR_FSYNC);
  EXPECT_NE(later.error().display().find("an earlier sync of the journal failed"), std::string::npos)
      << later.error().display();
  // A Power completion is refused the same way, no sync is started, and the refused step at seq 2
  // was never written.
  EXPECT_FALSE(journal_->complete_flow_under_lease(f, "h", FlowStatus::Completed, Durability::Power).ok());
  EXPECT_EQ(vfs_.started(), 0);
  EXPECT_FALSE(journal_->step_at(f, 2)->has_value());
  // Writes that ask for no sync go on.
  auto relaxed = write(f, 3, Durability::Relaxed);
  EXPECT_TRUE(relaxed.ok() && *relaxed);
}

TEST(SqliteJournalDurabilityTest, JournalsWithoutALogStillAnswerPowerWrites) {
  TempDir dir;
  // In memory there is nothing to sync; a file system that refuses WAL mode gets
  // commits that sync themselves.
  for (const std::string& path : {std::string(":memory:"), "file:" + dir.file("plain.db") + "?vfs=unix-none"}) {
    auto j = SqliteJournal::open(path);
    ASSERT_TRUE(j.ok()) << path << ": " << j.error().display();
    auto& journal = **j;
    ASSERT_TRUE(journal.begin_flow(NewFlow{FlowId("f"), "py:m:main", "args", std::nullopt}).ok());
    ASSERT_TRUE(*journal.acquire_lease(FlowId("f"), "h", TtlMs(60'000)));
    // Two writes each, so the second shows that a Power write still succeeds after the first.
    for (uint64_t seq : {1, 2}) {
      auto w = journal.record_step_under_lease(FlowId("f"), "h", seq, StepKey("k"), running_step(1), Durability::Power);
      ASSERT_TRUE(w.ok() && *w) << path << ": " << (w.ok() ? "false" : w.error().display());
    }
    EXPECT_EQ(journal.steps_for_flow(FlowId("f"))->size(), 2u) << path;
  }
}

// Six forked children block on a pipe read until the parent closes both ends, then all open the
// same new file at once; each must succeed and begin its own flow.
TEST(SqliteJournalOpenTest, ProcessesOpeningANewFileTogetherAllSucceed) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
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
      auto j = SqliteJournal::open(path);
      // _exit skips the parent's test teardown and atexit handlers in the child; exit code 2 marks
      // a failed open and 3 a failed begin.
      if (!j) _exit(2);
      auto r = (*j)->begin_flow(NewFlow{FlowId("p" + std::to_string(i)), "e", "a", std::nullopt});
      _exit(r.ok() ? 0 : 3);
    }
    children.push_back(pid);
  }
  // Closing the write end releases every child at once: their reads return 0 at end of file.
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  RawDb db(path);
  // All five tables, one meta row and one flow per child show that the concurrent opens neither
  // duplicated nor lost any setup.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('trov_meta', 'flows', 'steps', 'cache', 'outbox')"),
            "5");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM trov_meta"), "1");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM flows"), std::to_string(kProcs));
}

// The fixed settings with a shorter busy wait, so that running out of retries
// takes well under a second.
std::string settings_with_busy_timeout(int ms) {
  // Only the text "busy_timeout = 5000;" is replaced; if the settings lack it, find returns npos
  // and replace throws std::out_of_range.
  std::string s(kSqliteConnectionSettings);
  const std::string fixed = "busy_timeout = 5000;";
  s.replace(s.find(fixed), fixed.size(), "busy_timeout = " + std::to_string(ms) + ";");
  return s;
}

TEST(SqliteJournalOpenTest, AWriterHoldingTheLockPastAllRetriesFailsTheOpeningAsBusy) {
  TempDir dir;
  const std::string path = dir.file("busy.db");
  ASSERT_TRUE(SqliteJournal::open(path).ok());
  RawDb holder(path);
  // The holder's open BEGIN IMMEDIATE blocks any other write lock; with 20 ms per attempt the
  // retries run out and the error's primary code is SQLITE_BUSY.
  holder.exec("BEGIN IMMEDIATE");
  auto r = open_and_init_with_retry(path, settings_with_busy_timeout(20));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().primary_code(), SQLITE_BUSY) << r.error().message;
  // The commit ends the holder's transaction before its connection is closed.
  holder.exec("COMMIT");
}

TEST(SqliteJournalOpenTest, ALockReleasedWithinTheRetriesIsWaitedFor) {
  TempDir dir;
  const std::string path = dir.file("busy.db");
  // An empty file already in WAL mode: the opener must build the schema and
  // waits for the write lock in BEGIN IMMEDIATE.
  RawDb holder(path);
  holder.exec("PRAGMA journal_mode = WAL");
  holder.exec("BEGIN IMMEDIATE");
  // The holder commits after 150 ms, longer than one 50 ms attempt but within the retries.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    holder.exec("COMMIT");
  });
  // Each attempt waits 50 ms inside SQLite; eight attempts and the sleeps between
  // them span about 540 ms, so only the retries can outlast the 150 ms hold.
  auto r = open_and_init_with_retry(path, settings_with_busy_timeout(50));
  release.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The steps table exists, so the schema was built once the lock was released.
  auto present = table_exists(*r, "steps");
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(*present);
}

TEST(SqliteJournalOpenTest, PathsThatCannotBeAJournalFailAtOnce) {
  TempDir dir;
  const std::string text_file = dir.file("notes.txt");
  const std::string text = "these are my notes, not a database\n";
  { std::ofstream(text_file) << text; }

  // A text file must fail as SQLITE_NOTADB and be left exactly as it was, with no -wal file beside
  // it.
  auto not_db = SqliteJournal::open(text_file);
  ASSERT_FALSE(not_db.ok());
  ASSERT_NE(not_db.error().get_if<SqliteFailure>(), nullptr);
  EXPECT_EQ(not_db.error().get_if<SqliteFailure>()->primary_code(), SQLITE_NOTADB);
  std::stringstream back;
  back << std::ifstream(text_file).rdbuf();
  EXPECT_EQ(back.str(), text);
  EXPECT_FALSE(std::filesystem::exists(text_file + "-wal"));

  // A directory cannot be opened as a database and fails as SQLITE_CANTOPEN.
  auto is_dir = SqliteJournal::open(dir.path().string());
  ASSERT_FALSE(is_dir.ok());
  ASSERT_NE(is_dir.error().get_if<SqliteFailure>(), nullptr);
  EXPECT_EQ(is_dir.error().get_if<SqliteFailure>()->primary_code(), SQLITE_CANTOPEN);

  // The path holds an embedded NUL; it must fail as SQLITE_CANTOPEN rather than open the prefix
  // ending in a, which is checked to not exist.
  auto nul = SqliteJournal::open(dir.file("a") + std::string("\0b", 2));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().get_if<SqliteFailure>()->primary_code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

TEST(SqliteJournalOpenTest, AFileUriIsReadAsAUri) {
  TempDir dir;
  const std::string path = dir.file("uri.db");
  // A path starting with file: is read as a URI, so the mode=rwc query is parsed instead of being
  // taken as part of the file name.
  auto j = SqliteJournal::open("file:" + path + "?mode=rwc");
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_TRUE((*j)->begin_flow(NewFlow{FlowId("f"), "e", "a", std::nullopt}).ok());
  // The file is created at the plain path, without the scheme or query.
  EXPECT_TRUE(std::filesystem::exists(path));
  // mode=ro is honoured too: the opening transaction cannot write.
  auto ro = SqliteJournal::open("file:" + dir.file("absent.db") + "?mode=ro");
  EXPECT_FALSE(ro.ok());
}

}  // namespace
}  // namespace trov_journal

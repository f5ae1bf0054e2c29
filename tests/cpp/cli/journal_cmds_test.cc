// `trov flows` and `trov steps` against journals written through SqliteJournal,
// and against journals that cannot be read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../journal/temp_dir.h"
#include "run_trov.h"
#include "trov_core_api/json.h"
#include "trov_journal/detail/msgpack.h"
#include "trov_journal/payload.h"
#include "trov_journal/sqlite_journal.h"

namespace trov_cli {
namespace {

using namespace trov_journal;
using testing::run_trov;
using trov_core_api::Json;
using trov_journal::testing::TempDir;

constexpr const char* kEntry = "py:pipeline.ingest:main";

Json parse(const std::string& line) { return Json::parse(line); }

void expect_fits_80_columns(const std::string& out) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    size_t cols = 0;
    for (unsigned char c : l) cols += (c & 0xC0) != 0x80;
    EXPECT_LE(cols, 80u) << l;
  }
}

class JournalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
    auto j = SqliteJournal::open(path(), clock_);
    ASSERT_TRUE(j.ok()) << j.error().display();
    journal_ = std::move(j).value();
  }

  std::string path() const { return dir_.file("journal.db"); }

  FlowId begin(const std::string& args_hash, std::optional<std::string> code_hash) {
    FlowId id(std::string(kEntry) + "#" + args_hash + "#");
    EXPECT_TRUE(journal_->begin_flow({id, kEntry, args_hash, std::move(code_hash)}).ok());
    clock_->advance(1000);
    return id;
  }

  void record(const FlowId& flow, uint64_t seq, const std::string& key, StepOutcome step) {
    auto r = journal_->record_step(flow, seq, StepKey(key), step);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  StepOutcome effect(StepStatus status, uint32_t attempt, std::optional<Json> payload) {
    StepOutcome s;
    s.kind = StepKind::Effect;
    s.status = status;
    s.attempt = attempt;
    if (payload) s.payload = encode_payload(*payload).value();
    s.started_at = clock_->now_ms();
    if (status != StepStatus::Running) s.ended_at = s.started_at + 250;
    return s;
  }

  // A flow as a run of the core leaves it: the attempt counter at seq 0, then its
  // steps from seq 1.
  FlowId finished_flow() {
    FlowId id = begin("a1b2", "c0de");
    StepOutcome marker;
    marker.kind = StepKind::Marker;
    marker.started_at = marker.ended_at.emplace(clock_->now_ms());
    record(id, 0, "flow:attempt", marker);
    record(id, 1, "api.example#h1", effect(StepStatus::Ok, 2, Json{{"items", {1, 2, 3}}, {"next", nullptr}}));
    StepOutcome failed = effect(StepStatus::Error, 3, std::nullopt);
    failed.error_class = ErrorClass::Timeout;
    record(id, 2, "llm:openai#-", failed);
    record(id, 3, "api.example#h2", effect(StepStatus::Running, 0, Json{{"idempotency_key", "k-1"}}));
    EXPECT_TRUE(journal_->complete_flow(id, FlowStatus::Failed).ok());
    return id;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SqliteJournal> journal_;
};

TEST_F(JournalCommands, FlowsListsEveryFlowOfTheEntrypointAsTheFlowDicts) {
  FlowId done = begin("a1b2", "c0de");
  FlowId open = begin("ffff", std::nullopt);
  ASSERT_TRUE(journal_->complete_flow(done, FlowStatus::Completed).ok());
  ASSERT_TRUE(*journal_->acquire_lease(open, "pid-4242", TtlMs(30'000)));
  begin("zzzz", std::nullopt);
  // Another entry point's flow must not show.
  ASSERT_TRUE(journal_->begin_flow({FlowId("other#x#"), "py:other:main", "x", std::nullopt}).ok());

  auto r = run_trov(dir_.path(), {"flows", kEntry, "--journal", path(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 3u);
  Json first = parse(lines[0]);
  EXPECT_EQ(first, (Json{{"args_hash", "a1b2"}, {"code_hash", "c0de"}, {"created_at", 1'700'000'000'000},
                         {"entrypoint", kEntry}, {"flow_id", done.str()}, {"status", "completed"},
                         {"updated_at", 1'700'000'002'000}}));
  EXPECT_EQ(lines[0], first.dump()) << "keys in byte order, compact";
  EXPECT_EQ(parse(lines[1])["flow_id"], open.str());
  EXPECT_EQ(parse(lines[1])["code_hash"], nullptr);
  EXPECT_EQ(parse(lines[1])["status"], "running");

  auto human = run_trov(dir_.path(), {"flows", kEntry, "--journal", "file:" + path()});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find("3 flows of py:pipeline.ingest:main"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("completed " + done.str()), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("running   " + open.str()), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("leased by pid-4242 until "), std::string::npos) << human.out;
}

TEST_F(JournalCommands, FlowsOfAnUnknownEntrypointIsAnEmptyListNotAnError) {
  auto r = run_trov(dir_.path(), {"flows", "py:nothing:here", "--journal", path(), "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(JournalCommands, StepsListsEveryStepInOrderWithDecodedPayloads) {
  FlowId id = finished_flow();
  auto r = run_trov(dir_.path(), {"steps", id.str(), "--journal", path(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(parse(lines[0]), (Json{{"attempt", 1}, {"ended_at", 1'700'000'001'000}, {"kind", "marker"},
                                   {"payload", nullptr}, {"seq", 0}, {"started_at", 1'700'000'001'000},
                                   {"status", "ok"}, {"step_key", "flow:attempt"}}));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(parse(lines[i])["seq"], i);
  Json ok = parse(lines[1]);
  EXPECT_EQ(ok["payload"], (Json{{"items", {1, 2, 3}}, {"next", nullptr}}));
  EXPECT_EQ(ok["attempt"], 2);
  EXPECT_EQ(ok["ended_at"], ok["started_at"].get<int64_t>() + 250);
  EXPECT_EQ(parse(lines[2])["status"], "error");
  EXPECT_EQ(parse(lines[3])["status"], "running");
  EXPECT_EQ(parse(lines[3])["ended_at"], nullptr);
  EXPECT_EQ(parse(lines[3])["payload"], (Json{{"idempotency_key", "k-1"}}));

  auto human = run_trov(dir_.path(), {"steps", id.str(), "--journal", path()});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find("(failed): 4 steps"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("payload {\"items\":[1,2,3],\"next\":null}"), std::string::npos) << human.out;
  // Each step's seq leads its line, so a trace id flow-...-s2 finds its step.
  EXPECT_NE(human.out.find("    2  error   effect   3    250ms  llm:openai#- (timeout)"), std::string::npos)
      << human.out;
  EXPECT_EQ(human.err, "");
}

TEST_F(JournalCommands, PipedOutputIsNeverCutToAWidth) {
  FlowId id = begin("a1b2", std::nullopt);
  const std::string long_key = "api.example#" + std::string(120, 'k');
  record(id, 1, long_key, effect(StepStatus::Ok, 1, Json(std::string(200, 'v'))));
  auto r = run_trov(dir_.path(), {"steps", id.str(), "--journal", path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(long_key), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string(200, 'v')), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\u2026"), std::string::npos) << "nothing cut short";
}

TEST_F(JournalCommands, AResumedStepTookTheTimeOfTheRunThatFinishedIt) {
  // The first run starts step 1 and dies; ten minutes later a second run enters
  // (the attempt counter's ended_at moves, its started_at stays), and finishes
  // step 1 two seconds after entering. The step keeps its first started_at.
  FlowId id = begin("a1b2", std::nullopt);
  StepOutcome counter;
  counter.kind = StepKind::Marker;
  counter.started_at = counter.ended_at.emplace(clock_->now_ms());
  record(id, 0, "flow:attempt", counter);
  StepOutcome step = effect(StepStatus::Running, 0, std::nullopt);
  record(id, 1, "api.example#h1", step);
  clock_->advance(600'000);
  counter.attempt = 2;
  counter.started_at = counter.ended_at.emplace(clock_->now_ms());
  record(id, 0, "flow:attempt", counter);
  step.status = StepStatus::Ok;
  step.attempt = 1;
  step.ended_at = clock_->now_ms() + 2'000;
  record(id, 1, "api.example#h1", step);
  // A step of the second run alone counts as usual.
  StepOutcome later = effect(StepStatus::Ok, 1, std::nullopt);
  later.started_at = clock_->now_ms() + 2'000;
  later.ended_at = later.started_at + 300;
  record(id, 2, "api.example#h2", later);

  auto r = run_trov(dir_.path(), {"steps", id.str(), "--journal", path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("    1  ok      effect   1    2.00s  api.example#h1 (resumed)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    2  ok      effect   1    300ms  api.example#h2\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("10m"), std::string::npos) << r.out;

  auto traced = run_trov(dir_.path(), {"trace", "flow-" + id.str() + "-s1", "--journal", path()});
  EXPECT_NE(traced.out.find("2.00s  api.example#h1 (resumed)"), std::string::npos) << traced.out;
}

TEST_F(JournalCommands, FlowsWithoutAnEntrypointListsTheNewestFlowsOfEvery) {
  std::vector<FlowId> ids;
  for (const char* entry : {"py:a:main", "py:b:main", "py:a:main", "py:c:main"}) {
    FlowId id(std::string(entry) + "#" + std::to_string(ids.size()) + "#");
    ASSERT_TRUE(journal_->begin_flow({id, entry, std::to_string(ids.size()), std::nullopt}).ok());
    clock_->advance(1000);
    ids.push_back(id);
  }
  auto all = run_trov(dir_.path(), {"flows", "--journal", path(), "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  std::vector<std::string> listed;
  for (const auto& l : all.out_lines()) listed.push_back(parse(l)["flow_id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{ids[0].str(), ids[1].str(), ids[2].str(), ids[3].str()}));

  auto newest = run_trov(dir_.path(), {"flows", "--journal", path(), "--limit", "2"});
  ASSERT_EQ(newest.exit_code, 0) << newest.err;
  EXPECT_NE(newest.out.find("the newest 2 flows of every entry point in " + path()), std::string::npos)
      << newest.out;
  EXPECT_EQ(newest.out.find(ids[1].str()), std::string::npos) << newest.out;
  EXPECT_LT(newest.out.find(ids[2].str()), newest.out.find(ids[3].str())) << "oldest first";
  EXPECT_NE(newest.out.find("entry point py:c:main"), std::string::npos) << newest.out;
  EXPECT_EQ(run_trov(dir_.path(), {"flows", "py:a:main", "--limit", "2", "--journal", path()}).exit_code, 2);
}

TEST_F(JournalCommands, AnUndecodablePayloadIsShownAsSuchAndTheOtherStepsStillList) {
  FlowId id = begin("a1b2", std::nullopt);
  StepOutcome bad = effect(StepStatus::Ok, 1, std::nullopt);
  bad.payload = Bytes{0xc1, 0x00, 0xff};  // 0xc1 is never valid MessagePack
  record(id, 1, "api.example#h1", bad);
  record(id, 2, "api.example#h2", effect(StepStatus::Ok, 1, Json("fine")));

  auto r = run_trov(dir_.path(), {"steps", id.str(), "--journal", path(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse(lines[0])["payload"], nullptr);
  EXPECT_EQ(parse(lines[1])["payload"], "fine");
  EXPECT_NE(r.err.find("1 step payload of " + id.str() + " could not be decoded"), std::string::npos) << r.err;

  auto human = run_trov(dir_.path(), {"steps", id.str(), "--journal", path()});
  EXPECT_NE(human.out.find("undecodable payload (3 bytes: c1 00 ff)"), std::string::npos) << human.out;
}

TEST_F(JournalCommands, AReplayedStepsTraceIdShowsItsJournalRecord) {
  FlowId id = finished_flow();
  const std::string ref = "flow-" + id.str() + "-s1";
  auto r = run_trov(dir_.path(), {"trace", ref, "--journal", path(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json step = parse(r.out);
  EXPECT_EQ(step["flow_id"], id.str());
  EXPECT_EQ(step["seq"], 1);
  EXPECT_EQ(step["step_key"], "api.example#h1");
  EXPECT_EQ(step["payload"]["items"], (Json{1, 2, 3}));

  auto missing = run_trov(dir_.path(), {"trace", "flow-" + id.str() + "-s9", "--journal", path()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("no step 9 of flow " + id.str()), std::string::npos) << missing.err;
}

// Writes `sql` straight into the journal file, as a foreign tool could.
void tamper(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

TEST_F(JournalCommands, ACorruptRowFailsWithTheColumnItBreaksNotACrash) {
  FlowId id = finished_flow();
  // The CHECK constraints keep kind inside its set; a foreign writer can drop them.
  tamper(path(), "PRAGMA ignore_check_constraints = ON; UPDATE steps SET kind = 'Effect' WHERE seq = 1;");
  auto r = run_trov(dir_.path(), {"steps", id.str(), "--journal", path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("journal column `steps.kind` holds a value outside the schema contract: \"Effect\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");

  tamper(path(), "PRAGMA ignore_check_constraints = ON; UPDATE flows SET status = 'lost';");
  auto flows = run_trov(dir_.path(), {"flows", kEntry, "--journal", path()});
  EXPECT_EQ(flows.exit_code, 1);
  EXPECT_NE(flows.err.find("flows.status"), std::string::npos) << flows.err;
}

TEST_F(JournalCommands, JournalsThatCannotBeReadFailWithOneClearLine) {
  std::ofstream(dir_.file("notes.txt")) << "this is not a database, just some text that is long enough\n";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("other.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  {
    // SQLite's message about this schema spans two lines.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("twolines.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE flows (x); PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                           "'CREATE TABLE flows(x) ''a' || char(10) || 'b''' WHERE name = 'flows';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  std::filesystem::create_directory(dir_.path() / "adir");
  struct Case {
    std::string location;
    std::string says;
  };
  const Case cases[] = {
      {dir_.file("missing.db"), "no journal file " + dir_.file("missing.db")},
      {dir_.file("notes.txt"), "file is not a database"},
      {dir_.file("other.db"), "is not a trov journal: it has no flows table"},
      {(dir_.path() / "adir").string(), "is a directory"},
      // Nothing listens on port 1: the connection is refused.
      {"postgres://alice:s3cr%40t@127.0.0.1:1/jobs", "cannot open the journal at postgres://alice:***@127.0.0.1:1/jobs: "},
      {"host=127.0.0.1 port=1 user=alice password='s3cr t' dbname=jobs",
       "cannot open the journal at user=alice password=*** dbname=jobs host=127.0.0.1 port=1: "},
      // libpq cannot read it: neither it nor libpq's quote of it shows.
      {"host=127.0.0.1 password=s3cr t", "cannot open the journal at <unparseable connection string>: "},
      {dir_.file("twolines.db"), "unknown table option: 'a b'."},
  };
  for (const Case& c : cases) {
    for (const char* cmd : {"flows", "steps"}) {
      auto r = run_trov(dir_.path(), {cmd, "x", "--journal", c.location});
      EXPECT_EQ(r.exit_code, 1) << cmd << " " << c.location << ": " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << cmd << " " << c.location << ": " << r.err;
      EXPECT_EQ(r.err.find("s3cr"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing.db"))) << "a reader never creates a journal";
}

TEST_F(JournalCommands, AJournalLockedByAnotherProcessFailsAfterTheBusyTimeout) {
  FlowId id = finished_flow();
  journal_.reset();
  // An exclusive lock that outlives a write keeps every other connection out, as a
  // stuck writer in another process would.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                             "UPDATE flows SET updated_at = updated_at + 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  auto r = run_trov(dir_.path(), {"steps", id.str(), "--journal", path()});
  auto took = std::chrono::steady_clock::now() - start;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
  EXPECT_LT(took, std::chrono::seconds(60)) << "it gives up instead of hanging";
}

TEST_F(JournalCommands, AnUnknownFlowIdIsAnError) {
  finished_flow();
  auto r = run_trov(dir_.path(), {"steps", "py:nope#x#", "--journal", path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no flow py:nope#x#"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trov_cli

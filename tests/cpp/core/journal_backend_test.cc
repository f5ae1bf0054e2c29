#include "trovrun_core/journal_backend/detail/journal_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "trov_core_api/log.h"
#include "trov_journal/sqlite_journal.h"
#include "trovrun_core/engine/engine.h"

namespace trovrun_core::journal_backend {
namespace {

namespace fs = std::filesystem;
using trov_core_api::Json;

// A fresh directory, made the working directory for the test's duration.
class InTempDir {
 public:
  InTempDir() : previous_(fs::current_path()) {
    std::string tmpl = (fs::temp_directory_path() / "trov-backend-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    fs::current_path(path_);
  }
  ~InTempDir() {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path previous_;
  fs::path path_;
};

TEST(JournalBackendTest, SelectsSqliteForFileLocationsAndPostgresForTheRest) {
  InTempDir dir;
  EXPECT_EQ(JournalBackend::select("file:journal/j.db").get_if<Sqlite>()->path,
            dir.path() / "journal/j.db");
  EXPECT_EQ(JournalBackend::select("file:/tmp/x/j.db").get_if<Sqlite>()->path, "/tmp/x/j.db");
  for (const char* text : {"postgres://u:p@h/db", "FILE:/tmp/j.db", "file", "fil:x", "host=h dbname=d"}) {
    const JournalBackend backend = JournalBackend::select(text);
    const auto* pg = backend.get_if<Postgres>();
    ASSERT_NE(pg, nullptr) << text;
    EXPECT_EQ(pg->conninfo, text);
  }
}

TEST(JournalBackendTest, EqualityIsComponentWiseForPathsAndExactForConnectionStrings) {
  auto sqlite = [](const char* p) { return JournalBackend(Sqlite{p}); };
  auto pg = [](const char* s) { return JournalBackend(Postgres{s}); };
  EXPECT_EQ(sqlite("/a/b/j.db"), sqlite("/a//b/j.db"));
  EXPECT_EQ(sqlite("/a/b/j.db"), sqlite("/a/b/j.db/"));
  EXPECT_NE(sqlite("/a/b/j.db"), sqlite("/a/b/J.db"));
  EXPECT_NE(sqlite("/a/b/j.db"), sqlite("a/b/j.db"));
  EXPECT_NE(sqlite("/a/b/./j.db"), sqlite("/a/b/j.db"));
  EXPECT_EQ(pg("postgres://h/db"), pg("postgres://h/db"));
  EXPECT_NE(pg("postgres://h/db"), pg("postgres://h/db/"));
  EXPECT_NE(sqlite("postgres://h/db"), pg("postgres://h/db"));
}

TEST(JournalBackendTest, FailedOpeningsNameTheLocationAndTheWayOut) {
  InTempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = open(JournalBackend::select("file:file/j.db"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code, trov_core_api::ErrorCode::E040);
  const std::string where = (dir.path() / "file/j.db").string();
  EXPECT_TRUE(blocked.error().message.starts_with("could not open the policy-selected journal at " +
                                                  where + ": "))
      << blocked.error().message;
  EXPECT_TRUE(blocked.error().message.ends_with(
      ". Check the path and directory permissions, or drop the `journal` key to use the default "
      ".trov/journal.db."))
      << blocked.error().message;

  // A refused connection fails at once; the password never shows.
  auto refused = open(JournalBackend::select("postgres://app:s3cret@127.0.0.1:1/j"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, trov_core_api::ErrorCode::E040);
  EXPECT_TRUE(refused.error().message.starts_with(
      "could not open the policy-selected journal at postgres://app:***@127.0.0.1:1/j: journal storage "
      "error: "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(
      ". Check the connection string, that the server is reachable, and that the connecting role "
      "can create tables, or drop the `journal` key to use the default .trov/journal.db."));
  EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos);
}

// Records what the engine logs.
class RecordingSink : public trov_core_api::log::Sink {
 public:
  RecordingSink() { trov_core_api::log::set_sink(this); }
  ~RecordingSink() override { trov_core_api::log::set_sink(nullptr); }
  bool enabled(trov_core_api::log::Level, std::string_view) const override { return true; }
  void write(trov_core_api::log::Level level, std::string_view target, std::string_view message,
             const trov_core_api::log::Fields& fields) override {
    if (message == "journal selected by policy") {
      EXPECT_EQ(level, trov_core_api::log::Level::Debug);
      EXPECT_EQ(target, trov_core_api::log::kEngine);
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0].first, "path");
      selected.push_back(fields[0].second.get<std::string>());
    }
  }
  std::vector<std::string> selected;
};

class EngineJournalTest : public ::testing::Test {
 protected:
  trov_core_api::Status<trov_core_api::TrovError> configure(const std::string& journal,
                                                            const char* timeout = "1s") {
    Json doc = {{"defaults", {{"outbound", {{"timeout", timeout}}}}}};
    if (!journal.empty()) doc["journal"] = journal;
    return engine_.configure(doc);
  }

  InTempDir dir_;
  RecordingSink log_;
  engine::Engine engine_{std::make_shared<engine::EngineClock>(false), nullptr};
};

TEST_F(EngineJournalTest, TheSameLocationKeepsTheJournalAndAnotherSwitchesIt) {
  ASSERT_TRUE(configure("file:a/j.db").ok());
  auto first = engine_.current_journal();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fs::exists(dir_.path() / "a/j.db"));
  EXPECT_EQ(log_.selected, std::vector<std::string>{(dir_.path() / "a/j.db").string()});

  // Component-wise the same file: kept, nothing logged.
  ASSERT_TRUE(configure("file:" + (dir_.path() / "a//j.db").string()).ok());
  EXPECT_EQ(engine_.current_journal(), first);
  // No `journal` key: whatever journal there is stays.
  ASSERT_TRUE(configure("").ok());
  EXPECT_EQ(engine_.current_journal(), first);
  EXPECT_EQ(log_.selected.size(), 1u);

  // The same relative location from another working directory is another file.
  fs::create_directory(dir_.path() / "sub");
  fs::current_path(dir_.path() / "sub");
  ASSERT_TRUE(configure("file:a/j.db").ok());
  EXPECT_NE(engine_.current_journal(), first);
  EXPECT_TRUE(fs::exists(dir_.path() / "sub/a/j.db"));
  EXPECT_EQ(log_.selected.back(), (dir_.path() / "sub/a/j.db").string());
  // The replaced journal is released by the engine, still usable by its holders.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_TRUE(first->get_flow(trov_journal::FlowId("f")).ok());
}

TEST_F(EngineJournalTest, AJournalFromConstructionNeverEqualsAPolicyLocation) {
  auto attached = trov_journal::SqliteJournal::open((dir_.path() / "j.db").string());
  ASSERT_TRUE(attached.ok());
  engine_.attach_journal(*attached);
  ASSERT_TRUE(configure("file:j.db").ok());
  EXPECT_NE(engine_.current_journal(), *attached);
  EXPECT_EQ(log_.selected.size(), 1u);
}

TEST_F(EngineJournalTest, AFailedSelectionChangesNeitherJournalNorPolicy) {
  ASSERT_TRUE(configure("file:j.db", "1s").ok());
  auto journal = engine_.current_journal();
  std::ofstream(dir_.path() / "blocker") << "x";
  for (const char* location : {"file:blocker/j.db", "postgres://u:pw@127.0.0.1:1/j"}) {
    auto r = configure(location, "9s");
    ASSERT_FALSE(r.ok()) << location;
    EXPECT_EQ(r.error().code, trov_core_api::ErrorCode::E040);
    EXPECT_EQ(engine_.current_journal(), journal);
    EXPECT_EQ(engine_.layer("api.example", "timeout"), Json("1s"));
  }
  // The remembered location is still the first one: configuring it again opens
  // nothing.
  ASSERT_TRUE(configure("file:j.db", "2s").ok());
  EXPECT_EQ(engine_.current_journal(), journal);
  EXPECT_EQ(engine_.layer("api.example", "timeout"), Json("2s"));
  EXPECT_EQ(log_.selected.size(), 1u);
}

}  // namespace
}  // namespace trovrun_core::journal_backend

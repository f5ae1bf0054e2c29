/*
 * Exercises `open_journal_at_construction` against real files in a fresh `TempDir`. It creates
 * missing parent directories, and a second open shares the same journal. Failures come back as
 * E040, with messages prefixed "journal dir PARENT: " when the directory step fails or "journal
 * open PATH: journal storage error: " when opening the database fails. Each failure case also
 * checks that what was already on disk is left unchanged.
 */
#include "trov_journal/open_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace trov_journal {
namespace {

using testing::TempDir;
using trov_core_api::ErrorCode;

// Reads a whole file into a string, so tests can show that a failed open did not touch an existing
// file.
std::string contents(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

TEST(OpenJournalAtConstructionTest, CreatesMissingParentDirectories) {
  TempDir dir;
  const std::string path = dir.file("a/b/c/journal.db");
  // A `ManualClock` fixed at 7 lets the test see that the given clock stamps `created_at`.
  auto j = open_journal_at_construction(path, std::make_shared<ManualClock>(7));
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b/c"));
  auto id = (*j)->begin_flow(NewFlow{FlowId("f"), "e", "a", std::nullopt});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ((*j)->get_flow(FlowId("f"))->value().created_at, 7);

  // Existing directories are fine, and a second handle shares the file.
  auto again = open_journal_at_construction(path);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE((*again)->get_flow(FlowId("f"))->has_value());
}

TEST(OpenJournalAtConstructionTest, ABarePathNeedsNoDirectory) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  // The working directory is process-wide. It is restored before any ASSERT, since a failing
  // ASSERT returns at once and would leave the process inside a directory `TempDir` deletes.
  std::filesystem::current_path(dir.path());
  auto j = open_journal_at_construction("journal.db");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "journal.db"));
}

TEST(OpenJournalAtConstructionTest, AParentThatIsARegularFileFailsAsADirectoryError) {
  TempDir dir;
  const std::string blocker = dir.file("blocker");
  { std::ofstream(blocker) << "keep me"; }
  auto j = open_journal_at_construction(blocker + "/sub/journal.db");
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().code, ErrorCode::E040);
  // Only the prefix is fixed; the rest is the system's reason, which is only required to be
  // non-empty.
  const std::string prefix = "journal dir " + blocker + "/sub: ";
  EXPECT_EQ(j.error().message.substr(0, prefix.size()), prefix) << j.error().message;
  EXPECT_GT(j.error().message.size(), prefix.size());
  EXPECT_EQ(contents(blocker), "keep me");
}

TEST(OpenJournalAtConstructionTest, ATrailingSlashDoesNotTurnTheFileNameIntoADirectory) {
  // The parent of x/journal.db/ is x. SQLite drops the trailing separator and
  // opens x/journal.db, which must not have been made a directory first.
  TempDir dir;
  auto slash = open_journal_at_construction(dir.file("x/journal.db/"));
  ASSERT_TRUE(slash.ok()) << slash.error().display();
  ASSERT_TRUE((*slash)->begin_flow(NewFlow{FlowId("f"), "e", "a", std::nullopt}).ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "x/journal.db"));
  auto plain = open_journal_at_construction(dir.file("x/journal.db"));
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  EXPECT_TRUE((*plain)->get_flow(FlowId("f"))->has_value());
}

TEST(OpenJournalAtConstructionTest, ANulInTheParentFailsAsADirectoryErrorAndCreatesNothing) {
  // The operating system would read the directory name only up to the NUL and
  // create a directory the caller never named.
  TempDir dir;
  // The length 7 is given explicitly so the NUL and the bytes after it stay in the string;
  // building it from a C string would stop at the NUL.
  const std::string parent = dir.file("side") + std::string("\0effect", 7);
  auto j = open_journal_at_construction(parent + "/journal.db");
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().code, ErrorCode::E040);
  EXPECT_EQ(j.error().message, "journal dir " + parent + ": path contains a NUL byte");
  // An empty temp directory shows that no directory named by the part before the NUL was created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OpenJournalAtConstructionTest, AFileThatIsNotADatabaseFailsAndIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  { std::ofstream(path) << "# my notes\nnot sqlite at all\n"; }
  auto j = open_journal_at_construction(path);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().code, ErrorCode::E040);
  // The file still gets through the directory step, since its parent exists; the failure comes
  // from opening the database, so the message takes the "journal open" form.
  EXPECT_EQ(j.error().message, "journal open " + path +
                                   ": journal storage error: file is not a database");
  EXPECT_EQ(contents(path), "# my notes\nnot sqlite at all\n");
  // `display()` puts "TROV-E040: " (11 characters) before the message.
  EXPECT_EQ(j.error().display().substr(0, 11), "TROV-E040: ");
}

TEST(OpenJournalAtConstructionTest, ADirectoryFailsToOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "journal.db");
  auto j = open_journal_at_construction(dir.file("journal.db"));
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().code, ErrorCode::E040);
  const std::string prefix = "journal open " + dir.file("journal.db") + ": journal storage error: ";
  // Only the prefix is checked; the storage error's own wording follows it.
  EXPECT_EQ(j.error().message.substr(0, prefix.size()), prefix) << j.error().message;
}

}  // namespace
}  // namespace trov_journal

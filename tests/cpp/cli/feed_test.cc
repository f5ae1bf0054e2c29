// Reading feed files the way the writer leaves them: growing, and cut short.
#include "trov_cli/feed.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../journal/temp_dir.h"
#include "trov_cli/describe.h"
#include "trov_cli/stats.h"

namespace trov_cli {
namespace {

using trov_journal::testing::TempDir;

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

const std::string kStart = R"({"v":1,"seq":0,"ms":0,"event":"run_start","run":"r","wall_ms":1,"pid":2})";
const std::string kCall = R"({"v":1,"seq":1,"ms":5,"event":"call_start","call":"t-000001","target":"svc","op":"GET /"})";

TEST(FeedFollower, HandsOverOnlyCompletedLinesAndKeepsAPartialOneUntilItsLineFeed) {
  TempDir dir;
  const std::string path = dir.file("r.ndjson");
  append(path, kStart + "\n" + kCall.substr(0, 20));
  FeedFollower f(path);
  std::vector<std::string> seen;
  auto take = [&](std::string_view line, uint64_t n) { seen.push_back(std::to_string(n) + ":" + std::string(line)); };

  ASSERT_EQ(*f.poll(take), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{"1:" + kStart});
  EXPECT_EQ(f.pending_bytes(), 20u);

  ASSERT_EQ(*f.poll(take), 0u) << "nothing new";
  append(path, kCall.substr(20) + "\n");
  ASSERT_EQ(*f.poll(take), 1u);
  EXPECT_EQ(seen.back(), "2:" + kCall);
  EXPECT_FALSE(f.finish(take));
}

TEST(ReadFeed, SkipsLinesThatAreNotEventsAndReportsACutLastLine) {
  TempDir dir;
  const std::string path = dir.file("r.ndjson");
  append(path, kStart + "\nnot json\n[1,2]\n" + kCall + "\n" + kCall.substr(0, 30));
  auto feed = read_feed(path);
  ASSERT_TRUE(feed.ok());
  ASSERT_EQ(feed->events.size(), 2u);
  EXPECT_EQ(feed->events[1].call, "t-000001");
  EXPECT_EQ(feed->events[1].raw, kCall);
  ASSERT_EQ(feed->problems.size(), 3u);
  EXPECT_EQ(feed->problems[0].line_no, 2u);
  EXPECT_EQ(feed->problems[1].reason, "not a JSON object");
  EXPECT_EQ(feed->problems[2].line_no, 5u);
  EXPECT_EQ(feed->problems[2].reason, "incomplete last line (30 bytes, no line feed)");

  // A last line whose line feed is all that is missing is complete.
  const std::string whole = dir.file("w.ndjson");
  append(whole, kStart + "\n" + kCall);
  auto w = read_feed(whole);
  EXPECT_EQ(w->events.size(), 2u);
  EXPECT_TRUE(w->problems.empty());
}

TEST(ListRuns, OrdersRunsByTheTimeInTheirIdNotByName) {
  TempDir dir;
  // 0x1000000000 > 0xfffffffff although "f..." sorts after "1..." as text.
  for (const char* name : {"1000000000a-0001", "fffffffff0-beef", "notes"}) append(dir.file(name) + ".ndjson", "");
  append(dir.file("readme.txt"), "");
  auto runs = list_runs(dir.path().string());
  ASSERT_TRUE(runs.ok());
  std::vector<std::string> ids;
  for (const auto& r : *runs) ids.push_back(r.run);
  EXPECT_EQ(ids, (std::vector<std::string>{"notes", "fffffffff0-beef", "1000000000a-0001"}));
  EXPECT_EQ(find_run(dir.path().string(), std::nullopt)->run, "1000000000a-0001");
  EXPECT_FALSE(find_run(dir.path().string(), std::string("nope")).ok());
  EXPECT_FALSE(find_run(dir.file("absent"), std::nullopt).ok());
}

TEST(Percentile, IsTheNearestRank) {
  std::vector<uint64_t> v;
  for (uint64_t i = 100; i >= 1; --i) v.push_back(i);
  EXPECT_EQ(percentile(v, 50), 50u);
  EXPECT_EQ(percentile(v, 90), 90u);
  EXPECT_EQ(percentile(v, 99), 99u);
  EXPECT_EQ(percentile({7}, 99), 7u);
  EXPECT_EQ(percentile({1, 2, 3}, 50), 2u);
  EXPECT_EQ(percentile({}, 50), std::nullopt);
}

TEST(TailLine, FitsTheWidthByShorteningTheTargetThenTheDetails) {
  auto ev = parse_event(
      R"({"v":1,"seq":3,"ms":1234,"event":"call_start","call":"t-000001","target":"a-very-long-target-name.example.com","op":"POST /v1/some/long/path/that/keeps/going?with=query&and=more"})");
  ASSERT_TRUE(ev.ok());
  Output out(false, 80);
  std::string line = tail_line(*ev, out);
  EXPECT_EQ(display_width(line), 80u) << line;
  EXPECT_TRUE(line.starts_with("    1.234s t-000001  call_start        a-very-long")) << line;
  EXPECT_NE(line.find("POST /v1"), std::string::npos) << line;

  Output wide(false, 200);
  std::string full = tail_line(*ev, wide);
  EXPECT_NE(full.find("and=more"), std::string::npos) << full;
  EXPECT_EQ(full.find("\033"), std::string::npos) << "no colour unless asked";
  EXPECT_NE(tail_line(*ev, Output(true, 80)).find("\033["), std::string::npos);
}

}  // namespace
}  // namespace trov_cli

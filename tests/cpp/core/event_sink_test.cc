// The feed's lines, its directory rule and the writer: what a reader of the file
// sees, including when the disk fails under it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../journal/temp_dir.h"
#include "trov_core_api/json.h"
#include "trovrun_core/events/sink.h"

namespace trovrun_core::events {
namespace {

using trov_core_api::Json;
using trov_journal::testing::TempDir;

// Tests the event feed: write_line renders each Event as one NDJSON line with a "v","seq","ms"
// prefix, escapes its strings and cuts long messages. It also covers pruning of old run files, the
// keep count and events directory resolved from an EventsEnv, and the run id format. The EventSink
// tests open a writer on a directory, or start one on a raw descriptor. Files live under a TempDir
// and are read back with read_lines, which splits on newlines and drops them, so each entry holds
// one event. The sink tests check that run_start comes first at seq 0, that seq is dense in file
// order across threads, that flush makes emitted lines readable, and that emit keeps numbering
// when writes fail.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EventLine, EachEventWritesItsFieldsInOrderAndLeavesOutAbsentOnes) {
  struct Case {
    Event event;
    const char* fields;  // what follows "event"
  };
  // Optional fields (label, http_status, message, code) appear only when given, and a password in
  // a URL or a password query parameter comes out as ***.
  const Case cases[] = {
      {Event::run_start("0000018c-ab12", 1700000000000, 42),
       R"("event":"run_start","run":"0000018c-ab12","wall_ms":1700000000000,"pid":42)"},
      {Event::run_start("0000018c-ab12", 1, 42, "pipeline"),
       R"("event":"run_start","run":"0000018c-ab12","wall_ms":1,"pid":42,"label":"pipeline")"},
      {Event::call_start("t-000001", "llm:openai", "POST /v1"),
       R"("event":"call_start","call":"t-000001","target":"llm:openai","op":"POST /v1")"},
      {Event::cache(true, "t-1", "a", "memory"), R"("event":"cache_hit","call":"t-1","target":"a","scope":"memory")"},
      {Event::cache(false, "t-1", "a", "persistent"),
       R"("event":"cache_miss","call":"t-1","target":"a","scope":"persistent")"},
      {Event::throttle("t-1", "a", 250), R"("event":"throttle","call":"t-1","target":"a","wait_ms":250)"},
      {Event::breaker_reject("t-1", "a"), R"("event":"breaker_reject","call":"t-1","target":"a")"},
      {Event::breaker_half_open("t-1", "a"), R"("event":"breaker_half_open","call":"t-1","target":"a")"},
      {Event::breaker_open("t-1", "a", 15000),
       R"("event":"breaker_open","call":"t-1","target":"a","cooldown_ms":15000)"},
      {Event::breaker_close("t-1", "a"), R"("event":"breaker_close","call":"t-1","target":"a")"},
      {Event::attempt_start("t-1", "a", 1), R"("event":"attempt_start","call":"t-1","target":"a","attempt":1)"},
      {Event::attempt_error("t-1", "a", 2, "http", 503),
       R"("event":"attempt_error","call":"t-1","target":"a","attempt":2,"class":"http","http_status":503)"},
      {Event::attempt_error("t-1", "a", 1, "timeout", std::nullopt),
       R"("event":"attempt_error","call":"t-1","target":"a","attempt":1,"class":"timeout")"},
      {Event::attempt_error("t-1", "a", 1, "conn", std::nullopt, "refused by postgres://u:s3cret@db/j"),
       R"("event":"attempt_error","call":"t-1","target":"a","attempt":1,"class":"conn","message":"refused by postgres://u:***@db/j")"},
      {Event::call_start("t-1", "a", "GET /x?password=s3cret"),
       R"("event":"call_start","call":"t-1","target":"a","op":"GET /x?password=***")"},
      {Event::call_end("t-1", "a", Event::kAbandoned, std::nullopt, 2),
       R"("event":"call_end","call":"t-1","target":"a","result":"abandoned","attempts":2)"},
      {Event::backoff("t-1", "a", 1, 200), R"("event":"backoff","call":"t-1","target":"a","attempt":1,"wait_ms":200)"},
      {Event::call_end("t-1", "a", "ok", std::nullopt, 1),
       R"("event":"call_end","call":"t-1","target":"a","result":"ok","attempts":1)"},
      {Event::call_end("t-1", "a", "error", "TROV-E010", 3),
       R"("event":"call_end","call":"t-1","target":"a","result":"error","code":"TROV-E010","attempts":3)"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Sequence 3 and elapsed ms 12 go into the fixed prefix that every line shares.
    write_line(line, 3, 12, c.event);
    EXPECT_EQ(line, std::string(R"({"v":1,"seq":3,"ms":12,)") + c.fields + "}\n");
  }
}

TEST(EventLine, ALongAttemptMessageIsCutAtACharacterBoundary) {
  // 299 ASCII bytes, then a two-byte character across the 300-byte mark.
  const std::string message = std::string(299, 'x') + "\xc3\xa9" + std::string(50, 'y');
  std::string line;
  write_line(line, 0, 0, Event::attempt_error("t-1", "a", 1, "other", std::nullopt, message));
  // The kept text is the 299 ASCII bytes plus "...": the two-byte character that would straddle
  // the limit is dropped whole rather than split.
  EXPECT_EQ(Json::parse(line)["message"], std::string(299, 'x') + "...");
}

TEST(EventFiles, PruningKeepsTheMostRecentlyWrittenRunsAndNothingElseGoes) {
  TempDir dir;
  namespace fs = std::filesystem;
  // Write times are set relative to now, so pruning order depends on modification time, not on the
  // name.
  const auto now = fs::file_time_type::clock::now();
  // Named oldest to newest, but "00000000001-0001" is the one written last (a
  // long-running program), so it stays.
  const std::vector<std::string> runs = {"00000000001-0001", "00000000002-0002", "00000000003-0003",
                                         "00000000004-0004", "00000000005-0005"};
  // Run 1 is the newest (0 minutes) and run 2 the oldest (50 minutes).
  const int written_minutes_ago[] = {0, 50, 40, 30, 20};
  for (size_t i = 0; i < runs.size(); ++i) {
    std::ofstream(dir.file(runs[i] + ".ndjson")) << "{}\n";
    fs::last_write_time(dir.file(runs[i] + ".ndjson"), now - std::chrono::minutes(written_minutes_ago[i]));
  }
  // These names do not have a run id's shape, so they stay even though notes.ndjson is ten hours
  // old.
  std::ofstream(dir.file("notes.ndjson")) << "mine";
  std::ofstream(dir.file("readme.txt")) << "mine";
  fs::last_write_time(dir.file("notes.ndjson"), now - std::chrono::hours(10));

  // Keeping 3 by write time keeps runs 1 (0 min), 5 (20) and 4 (30). Run 3 (40) is removed. Run 2
  // (50) would go too, but it is the current file.
  prune_runs(dir.path().string(), 3, dir.file(runs[1] + ".ndjson"));  // the current one always stays
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"00000000001-0001.ndjson", "00000000002-0002.ndjson",
                                            "00000000004-0004.ndjson", "00000000005-0005.ndjson",
                                            "notes.ndjson", "readme.txt"}));
  // A keep of 0 turns pruning off even with no current file named.
  prune_runs(dir.path().string(), 0, "");
  EXPECT_TRUE(fs::exists(dir.file("00000000004-0004.ndjson"))) << "0 keeps everything";
}

TEST(EventFiles, KeepComesFromTheEnvironmentWithADefault) {
  // Only the keep value varies. Surrounding spaces are trimmed (" 7 " gives 7), 0 is a real value,
  // and a non-number or negative value falls back to kDefaultKeep.
  auto keep = [](std::optional<std::string> v) { return resolve_keep(EventsEnv{std::nullopt, ".", std::move(v)}); };
  EXPECT_EQ(keep(std::nullopt), kDefaultKeep);
  EXPECT_EQ(keep(" 7 "), 7u);
  EXPECT_EQ(keep("0"), 0u);
  EXPECT_EQ(keep("lots"), kDefaultKeep);
  EXPECT_EQ(keep("-3"), kDefaultKeep);
}

TEST(EventLine, StringsAreEscapedAsJson) {
  std::string line;
  // The target holds a quote, a backslash, a newline and a control byte, and the op holds UTF-8
  // text and a tab.
  write_line(line, 0, 0, Event::call_start("t-1", "q\"b\\s\n\x01", "caf\xc3\xa9\t"));
  EXPECT_EQ(line.back(), '\n');
  // The embedded newline is escaped, so the event still takes exactly one line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  Json j = Json::parse(line);
  EXPECT_EQ(j["target"], "q\"b\\s\n\x01");
  EXPECT_EQ(j["op"], "caf\xc3\xa9\t");

  std::string out;
  write_json_string(out, "a\"b\\c\b\f\n\r\t\x01\x1f \xc3\xa9z");
  EXPECT_EQ(out, R"("a\"b\\c\b\f\n\r\t\u0001\u001f )" "\xc3\xa9" R"(z")");
}

TEST(EventsDir, TheVariableIsASwitchAndTheProjectDirectoryTheDefault) {
  TempDir with_project;
  std::filesystem::create_directory(with_project.path() / ".trov");
  TempDir bare;
  const std::string on_with = (with_project.path() / ".trov" / "events").string();
  const std::string on_bare = (bare.path() / ".trov" / "events").string();
  struct Case {
    std::optional<std::string> value;
    bool project;
    std::optional<std::string> dir;
  };
  // Unset means on only where the root has a .trov directory. Off-like, zero, blank and padded-off
  // values mean off. On-like values create .trov/events even in a bare root. A path value counts
  // as on and still gives the project default.
  const Case cases[] = {
      {std::nullopt, true, on_with},  {std::nullopt, false, std::nullopt},
      {"OFF", true, std::nullopt},    {"False", true, std::nullopt},
      {"0", true, std::nullopt},      {"   ", true, std::nullopt},
      {"", true, std::nullopt},       {"\xe3\x80\x80off\t", true, std::nullopt},
      {"1", false, on_bare},          {"yes", false, on_bare},
      {" true ", false, on_bare},     {"/somewhere/else", true, on_with},
  };
  for (const Case& c : cases) {
    // project picks which temp directory serves as the root the events directory is resolved
    // under.
    EventsEnv env{c.value, (c.project ? with_project : bare).path().string()};
    EXPECT_EQ(resolve_events_dir(env), c.dir) << (c.value ? *c.value : "<unset>");
  }
}

TEST(RunId, MillisAreAtLeastElevenHexDigitsThenFourRandomOnes) {
  // The millisecond part is zero-padded to at least 11 hex digits and is never cut when longer.
  // The random part is padded to 4.
  EXPECT_EQ(make_run_id(0, 0), "00000000000-0000");
  EXPECT_EQ(make_run_id(0x18c2f3a4b5d, 0xab), "18c2f3a4b5d-00ab");
  EXPECT_EQ(make_run_id(0x123456789abcdef, 0xffff), "123456789abcdef-ffff");
}

TEST(EventSink, AFileReadsRunStartThenDenseSequenceInFileOrder) {
  TempDir dir;
  // Neither a nor b exists yet, so open has to create both.
  const std::string events = (dir.path() / "a" / "b").string();
  std::string path, run;
  {
    auto opened = EventSink::open(events);
    ASSERT_TRUE(opened) << opened.error();
    auto& sink = *opened;
    path = sink->path();
    run = sink->run_id();
    std::vector<std::thread> threads;
    // 4 threads × 500 events plus run_start gives the 2001 lines checked below.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (uint32_t i = 0; i < 500; ++i) sink->emit(i, Event::attempt_start("t-" + std::to_string(t), "x", i));
      });
    }
    for (auto& th : threads) th.join();
  }  // dropping the sink writes out everything queued
  EXPECT_EQ(std::filesystem::path(path).filename().string(), run + ".ndjson");
  std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2001u);
  Json first = Json::parse(lines[0]);
  EXPECT_EQ(first["event"], "run_start");
  EXPECT_EQ(first["seq"], 0);
  EXPECT_EQ(first["ms"], 0);
  EXPECT_EQ(first["run"], run);
  EXPECT_TRUE(first.contains("wall_ms"));
  EXPECT_EQ(first["pid"], static_cast<uint32_t>(getpid()));
  std::map<std::string, uint32_t> next_attempt;
  for (size_t i = 0; i < lines.size(); ++i) {
    Json j = Json::parse(lines[i]);
    // seq equal to the line index shows lines are written in sequence order with no number
    // skipped.
    ASSERT_EQ(j["seq"], i);
    if (i == 0) continue;
    // Each thread's events keep that thread's order.
    uint32_t& expect = next_attempt[j["call"].get<std::string>()];
    EXPECT_EQ(j["attempt"], expect++);
  }
}

TEST(EventSink, FlushMakesEveryEarlierEventReadable) {
  TempDir dir;
  auto opened = EventSink::open(dir.path().string());
  ASSERT_TRUE(opened) << opened.error();
  auto& sink = *opened;
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 100; ++i) sink->emit(5, Event::breaker_close("t-1", "x"));
    sink->flush();
    // After round r the file holds run_start plus 100·r lines: 101, 201, 301.
    EXPECT_EQ(read_lines(sink->path()).size(), 1u + 100u * round);
  }
}

TEST(EventSink, AnUnusableDirectoryFailsTheOpenWithAReason) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  // A path below a regular file cannot become a directory, and the error names the offending path.
  auto opened = EventSink::open(dir.file("plain") + "/events");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("plain"), std::string::npos) << opened.error();
}

TEST(EventSink, AFullDiskOrADeletedFileNeverBlocksTheCaller) {
  // Every write to /dev/full fails for lack of space, and the test is skipped where the device is
  // missing.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  {
    auto opened = EventSink::start(full, "r", "/dev/full", 0, 1);
    ASSERT_TRUE(opened) << opened.error();
    auto& sink = *opened;
    for (int i = 0; i < 5000; ++i) sink->emit(1, Event::call_start("t-1", "x", "GET /"));
    sink->flush();
    // run_start takes 0 and the 5000 call_starts take 1 to 5000, so the next emit returns 5001
    // even though every write failed.
    EXPECT_EQ(sink->emit(2, Event::breaker_close("t-1", "x")), 5001u);
  }
  TempDir dir;
  auto opened = EventSink::open(dir.path().string());
  ASSERT_TRUE(opened) << opened.error();
  auto& sink = *opened;
  // The file is removed while the sink still writes to it, and later writes do not bring it back.
  std::filesystem::remove(sink->path());
  for (int i = 0; i < 5000; ++i) sink->emit(1, Event::call_start("t-1", "x", "GET /"));
  sink->flush();
  EXPECT_FALSE(std::filesystem::exists(sink->path()));
}

}  // namespace
}  // namespace trovrun_core::events

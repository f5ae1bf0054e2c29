// Reading the live feed: the event files of a directory ("runs"), and the lines of
// one file, read whole or followed while the writer appends to it.
//
// The writer flushes its buffer when it fills, so a reader may find the last line
// cut short. Every line is a JSON object, and no proper prefix of an object is
// valid JSON, so a last line without its line feed is either complete (it parses)
// or still being written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trov_core_api/json.h"
#include "trov_core_api/result.h"

namespace trov_cli {

using trov_core_api::Json;

// The feed directory a program run in the current directory writes to.
inline constexpr std::string_view kDefaultEventsDir = ".trov/events";

// One line of a feed.
struct FeedEvent {
  uint64_t seq = 0;
  uint64_t ms = 0;
  std::string event;   // "call_start", "attempt_error", ...
  std::string call;    // the trace id; empty for run_start
  std::string target;  // empty for run_start
  Json fields;         // the whole line as an object
  std::string raw;     // the line's text, without its line feed

  // A string or unsigned field; absent when missing or of another type.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<uint64_t> number(std::string_view key) const;
};

// Parses one line. The error says why it is not a feed event.
trov_core_api::Result<FeedEvent, std::string> parse_event(std::string_view line);

// One event file.
struct RunFile {
  std::string run;   // the file name without ".ndjson"
  std::string path;  // the directory joined with the file name
};

// The runs of `dir`, oldest first: ordered by the time written into their run id
// ("{unix ms in hex}-{random}"), then by name. An error when `dir` cannot be read;
// an empty list when it holds no event file.
trov_core_api::Result<std::vector<RunFile>, std::string> list_runs(const std::string& dir);

// The label of a run: the program named in its first line (run_start's "label"),
// or none when the file has none or cannot be read.
std::optional<std::string> run_label(const std::string& path);

// The run to read: `run` when given (a run id in `dir`, or the path of an
// .ndjson file), else the newest run in `dir`, or with `program` the newest run
// labelled with that program's name (a trailing ".py" makes no difference). The
// error is a sentence that says how to get a feed when there is none.
trov_core_api::Result<RunFile, std::string> find_run(const std::string& dir,
                                                     const std::optional<std::string>& run,
                                                     const std::optional<std::string>& program = std::nullopt);

// Where a problem was found in a file, for warnings.
struct LineProblem {
  uint64_t line_no = 0;  // 1-based
  std::string reason;
};

// The events of a file read to its current end. `problems` lists lines that are
// not events (they are skipped), and an incomplete last line.
struct FeedContents {
  std::vector<FeedEvent> events;
  std::vector<LineProblem> problems;
};

trov_core_api::Result<FeedContents, std::string> read_feed(const std::string& path);

// Prints the problems of `path` as warnings on stderr (at most a few, then a count).
void warn_problems(const std::string& path, const std::vector<LineProblem>& problems);

// Reads a file as it grows: each poll hands over the lines completed since the
// last one. An incomplete last line is kept until its line feed arrives, or
// handed over by `finish` when the caller stops reading.
class FeedFollower {
 public:
  explicit FeedFollower(std::string path) : path_(std::move(path)) {}
  ~FeedFollower();
  FeedFollower(const FeedFollower&) = delete;
  FeedFollower& operator=(const FeedFollower&) = delete;

  using LineFn = std::function<void(std::string_view line, uint64_t line_no)>;

  // Opens the file (once) and reads what was appended. Returns the number of lines
  // handed over, or an error when the file cannot be opened or read.
  trov_core_api::Result<size_t, std::string> poll(const LineFn& on_line);

  // Hands over the pending incomplete line, if any, as the last line. Returns true
  // when there was one.
  bool finish(const LineFn& on_line);

  const std::string& path() const { return path_; }
  size_t pending_bytes() const { return pending_.size(); }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::string pending_;
  uint64_t line_no_ = 0;
};

}  // namespace trov_cli

/*
 * Finds, picks and parses the NDJSON event files of a feed directory. A run id's hex time prefix
 * orders files for list_runs, and find_run either resolves an explicit run or takes the newest,
 * optionally matching the run_start label. FeedFollower reads a file by polling, handing each
 * complete line to a callback and keeping bytes after the last line feed in `pending_` until a
 * later poll completes them. read_feed polls once to the current end, then calls finish so a final
 * unterminated line is either parsed or recorded as a problem. parse_event is the single check
 * every line passes through.
 */
#include "trov_cli/feed.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "trov_cli/output.h"

namespace trov_cli {

namespace fs = std::filesystem;
using trov_core_api::unexpected;

namespace {

constexpr std::string_view kSuffix = ".ndjson";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The time written into a run id, 0 when the name is not one.
uint64_t run_time(std::string_view run) {
  size_t dash = run.find('-');
  // The prefix before the first dash must be 1 to 16 lowercase hex digits; 16 digits cannot
  // overflow 64 bits. For "18f3a-x" the result is 0x18f3a = 102202. Uppercase digits, a leading
  // dash or no dash give 0.
  if (dash == 0 || dash == std::string_view::npos || dash > 16) return 0;
  uint64_t t = 0;
  for (char c : run.substr(0, dash)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return 0;
    t = t * 16 + static_cast<uint64_t>(d);
  }
  return t;
}

std::string no_feed_hint() {
  return " Run your program with TROV_EVENTS=1 (or create a .trov directory in its working "
         "directory) to write one, or pass --dir.";
}

}  // namespace

std::optional<std::string> FeedEvent::text(std::string_view key) const {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> FeedEvent::number(std::string_view key) const {
  auto it = fields.find(key);
  // Non-negative signed integers are accepted as well as unsigned ones. Negative numbers, floats
  // and strings give nothing.
  if (it == fields.end() || !it->is_number_unsigned()) {
    if (it != fields.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
      return static_cast<uint64_t>(it->get<int64_t>());
    }
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

trov_core_api::Result<FeedEvent, std::string> parse_event(std::string_view line) {
  // A trailing carriage return is dropped so files with CRLF line ends still parse.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  FeedEvent ev;
  // The non-throwing parse returns a discarded value on malformed input instead of throwing.
  ev.fields = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (ev.fields.is_discarded()) return unexpected(std::string("not valid JSON"));
  if (!ev.fields.is_object()) return unexpected(std::string("not a JSON object"));
  auto seq = ev.number("seq");
  auto ms = ev.number("ms");
  auto name = ev.text("event");
  // seq, ms and event are required; call and target default to empty, as run_start lines have
  // neither.
  if (!seq || !ms || !name) return unexpected(std::string("no \"seq\", \"ms\" or \"event\""));
  ev.seq = *seq;
  ev.ms = *ms;
  ev.event = std::move(*name);
  ev.call = ev.text("call").value_or("");
  ev.target = ev.text("target").value_or("");
  ev.raw = std::string(line);
  return ev;
}

trov_core_api::Result<std::vector<RunFile>, std::string> list_runs(const std::string& dir) {
  std::error_code ec;
  // is_directory also returns false when the path cannot be checked, so a missing path and an
  // inaccessible one get the same message.
  if (!fs::is_directory(dir, ec)) {
    return unexpected("no event feed directory " + dir + "." + no_feed_hint());
  }
  std::vector<RunFile> runs;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return unexpected("cannot read " + dir + ": " + ec.message() + ".");
  // The error_code overloads report iteration failures as messages instead of throwing.
  for (; it != end; it.increment(ec)) {
    if (ec) return unexpected("cannot read " + dir + ": " + ec.message() + ".");
    std::string name = it->path().filename().string();
    // A file named just ".ndjson" is skipped because its run id would be empty.
    if (!ends_with(name, kSuffix) || name.size() == kSuffix.size()) continue;
    std::error_code fec;
    // Directories named like event files, and entries whose type cannot be read, are skipped.
    if (!it->is_regular_file(fec)) continue;
    runs.push_back({name.substr(0, name.size() - kSuffix.size()), it->path().string()});
  }
  std::sort(runs.begin(), runs.end(), [](const RunFile& a, const RunFile& b) {
    uint64_t ta = run_time(a.run), tb = run_time(b.run);
    // Names without a time prefix sort as time 0, before every timed run. The name decides ties,
    // so the order is total.
    return ta != tb ? ta < tb : a.run < b.run;
  });
  return runs;
}

std::optional<std::string> run_label(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  // run_start is the first line and short; a first line longer than this is not one.
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string_view head(buf, n);
  const size_t end = head.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto ev = parse_event(head.substr(0, end));
  if (!ev || ev->event != "run_start") return std::nullopt;
  return ev->text("label");
}

trov_core_api::Result<RunFile, std::string> find_run(const std::string& dir,
                                                     const std::optional<std::string>& run,
                                                     const std::optional<std::string>& program) {
  if (run) {
    std::error_code ec;
    // An argument ending in ".ndjson" or containing '/' is taken as a path, which a relative name
    // resolves against the current directory rather than `dir`.
    if (ends_with(*run, kSuffix) || run->find('/') != std::string::npos) {
      if (!fs::is_regular_file(*run, ec)) return unexpected("no event file " + *run + ".");
      std::string name = fs::path(*run).filename().string();
      if (ends_with(name, kSuffix)) name.resize(name.size() - kSuffix.size());
      return RunFile{name, *run};
    }
    std::string path = (fs::path(dir) / (*run + std::string(kSuffix))).string();
    if (!fs::is_regular_file(path, ec)) {
      return unexpected("no run " + *run + " in " + dir + " (no file " + path + ").");
    }
    return RunFile{*run, path};
  }
  auto runs = list_runs(dir);
  if (!runs) return unexpected(std::move(runs).error());
  if (runs->empty()) return unexpected("no event files in " + dir + "." + no_feed_hint());
  // list_runs sorts oldest first, so the last entry is the newest run.
  if (!program) return runs->back();
  std::string name = *program;
  // "job.py" becomes "job". The bare name ".py" is kept as it is, because its length is only 3.
  if (name.size() > 3 && ends_with(name, ".py")) name.resize(name.size() - 3);
  // Newest first; each candidate's first line is read until one's label matches.
  for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
    if (run_label(it->path) == name) return *it;
  }
  return unexpected("no run of the program " + name + " in " + dir +
                    " (a run's program is its main script's name, in its run_start line; trov tail shows it).");
}

trov_core_api::Result<FeedContents, std::string> read_feed(const std::string& path) {
  FeedContents out;
  FeedFollower reader(path);
  auto take = [&](std::string_view line, uint64_t line_no) {
    auto ev = parse_event(line);
    if (ev) {
      out.events.push_back(std::move(ev).value());
    } else {
      out.problems.push_back({line_no, std::move(ev).error()});
    }
  };
  // One poll reads everything present now; lines appended later are not seen.
  auto r = reader.poll(take);
  if (!r) return unexpected(std::move(r).error());
  // The last line without its line feed: complete when it parses, else still being
  // written (or cut short by a crash).
  size_t pending = reader.pending_bytes();
  reader.finish([&](std::string_view line, uint64_t line_no) {
    auto ev = parse_event(line);
    if (ev) {
      out.events.push_back(std::move(ev).value());
    } else {
      out.problems.push_back(
          {line_no, "incomplete last line (" + std::to_string(pending) + " bytes, no line feed)"});
    }
  });
  return out;
}

void warn_problems(const std::string& path, const std::vector<LineProblem>& problems) {
  constexpr size_t kShown = 5;
  // At most five problems are printed one by one. With 8 problems, five lines are followed by "3
  // more lines ... skipped".
  for (size_t i = 0; i < problems.size() && i < kShown; ++i) {
    print_warning(path + ":" + std::to_string(problems[i].line_no) + ": " + problems[i].reason +
                  "; skipped.");
  }
  if (problems.size() > kShown) {
    print_warning(path + ": " + std::to_string(problems.size() - kShown) +
                  " more lines that are not events skipped.");
  }
}

FeedFollower::~FeedFollower() {
  if (file_ != nullptr) std::fclose(file_);
}

trov_core_api::Result<size_t, std::string> FeedFollower::poll(const LineFn& on_line) {
  // The file is opened on the first poll. If opening fails, file_ stays null and the next poll
  // tries again.
  if (file_ == nullptr) {
    file_ = std::fopen(path_.c_str(), "rb");
    if (file_ == nullptr) return unexpected("cannot open " + path_ + ": " + std::strerror(errno) + ".");
  }
  size_t lines = 0;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, file_);
    // fread returns 0 both at end of file and on error; ferror tells the two apart.
    if (n == 0) {
      if (std::ferror(file_)) {
        std::string msg = "cannot read " + path_ + ": " + std::strerror(errno) + ".";
        std::clearerr(file_);
        return unexpected(std::move(msg));
      }
      // At the end for now; clear it so the next poll sees what is appended.
      std::clearerr(file_);
      break;
    }
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      // Line numbers count every line handed over and carry on across polls, so they stay 1-based
      // for the whole file.
      ++line_no_;
      // A line wholly inside this buffer is passed as a view with no copy. A line begun in an
      // earlier read is joined onto pending_ first. The view is valid only during the callback.
      if (pending_.empty()) {
        on_line(std::string_view(buf + start, i - start), line_no_);
      } else {
        pending_.append(buf + start, i - start);
        on_line(pending_, line_no_);
        pending_.clear();
      }
      ++lines;
      start = i + 1;
    }
    // Bytes after the last line feed wait for the next read. For a buffer "a\nbc", "a" is handed
    // over and pending_ holds "bc".
    pending_.append(buf + start, n - start);
  }
  return lines;
}

bool FeedFollower::finish(const LineFn& on_line) {
  // Nothing is pending when the file ended with a line feed, and then the line count is not
  // advanced.
  if (pending_.empty()) return false;
  ++line_no_;
  // The moved-from string's contents are unspecified, so clear() restores pending_ to empty.
  std::string line = std::move(pending_);
  pending_.clear();
  on_line(line, line_no_);
  return true;
}

}  // namespace trov_cli

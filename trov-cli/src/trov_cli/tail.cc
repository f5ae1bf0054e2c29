// trov tail: the events of one run as readable lines, optionally following the
// file as the program appends to it.
#include <fnmatch.h>
#include <signal.h>
#include <time.h>

#include <csignal>
#include <deque>

#include "trov_cli/command_base.h"
#include "trov_cli/commands.h"
#include "trov_cli/describe.h"
#include "trov_cli/feed.h"

namespace trov_cli {

namespace {

// Prints the events of one run's feed as readable lines or as raw JSON, and can keep following the
// file. run_tail finds the run and hands each parsed line to a Tail, which filters by target and
// event patterns. During the first batch, Tail holds back all but the last -n matches until
// release_held prints them. With --follow it polls every kPollInterval, and when no run was named
// it looks for a newer run every kPollsPerRunCheck polls, finishing the old file before switching.
// SIGINT and SIGTERM only set a flag that the loops check, so the loops exit normally and flush
// the output.
constexpr std::string_view kUsage =
    "usage: trov tail [RUN | --program NAME] [--dir DIR] [--follow]\n"
    "                 [--target PATTERN] [--event NAME] [-n COUNT] [--json]\n"
    "                 [--color auto|always|never]\n"
    "\n"
    "Shows the events of the newest run in DIR (default .trov/events), of the newest\n"
    "run of the program NAME (its main script's name), or of RUN (a run id or an\n"
    ".ndjson file). --follow (-f) keeps reading as the file grows and, without RUN,\n"
    "moves on to each newer run (of NAME). --target and --event keep only\n"
    "matching lines (shell patterns, comma-separated or repeated). -n shows only\n"
    "the last COUNT matching events first. --json prints the feed's own lines.\n";

constexpr auto kPollInterval = std::chrono::milliseconds(200);
// How many idle polls pass between looks for a newer run.
constexpr int kPollsPerRunCheck = 5;

// volatile sig_atomic_t is the type a signal handler may write, and the handler does nothing else.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void nap() {
  // This builds a timespec of zero seconds and kPollInterval in nanoseconds, so it holds only
  // while the interval stays under one second.
  timespec ts{0, static_cast<long>(std::chrono::nanoseconds(kPollInterval).count())};
  nanosleep(&ts, nullptr);  // a signal ends it early, which is what we want
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& value) {
  // An empty pattern list means no filter: every value matches.
  if (patterns.empty()) return true;
  for (const std::string& p : patterns) {
    if (fnmatch(p.c_str(), value.c_str(), 0) == 0) return true;
  }
  return false;
}

class Tail {
 public:
  Tail(Invocation& inv, std::vector<std::string> targets, std::vector<std::string> events,
       std::optional<uint64_t> last)
      : inv_(inv), targets_(std::move(targets)), events_(std::move(events)), last_(last) {}

  // Reads `follower` as far as it goes; returns false when stdout failed.
  bool drain(FeedFollower& follower, bool at_end) {
    auto on_line = [&](std::string_view line, uint64_t line_no) { take(follower.path(), line, line_no, false); };
    // A read error is only a warning; the drain stops there and reports failure only when stdout
    // has failed.
    auto r = follower.poll(on_line);
    if (!r) {
      print_warning(r.error());
      return !inv_.out.failed();
    }
    // at_end means the file will not grow further, so finish hands over any unterminated last
    // line. pending is read first, for the warning's byte count.
    if (at_end) {
      size_t pending = follower.pending_bytes();
      follower.finish([&](std::string_view line, uint64_t line_no) {
        // take returns false only for an unparseable line. For a last line it leaves the warning
        // to this caller, which can mention the missing line feed.
        if (!take(follower.path(), line, line_no, true)) {
          print_warning(follower.path() + ":" + std::to_string(line_no) + ": incomplete last line (" +
                        std::to_string(pending) + " bytes, no line feed); skipped.");
        }
      });
    }
    return !inv_.out.failed();
  }

  // Ends the first batch: prints what -n held back.
  void release_held() {
    for (const FeedEvent& ev : held_) print(ev);
    held_.clear();
    holding_ = false;
  }

  void announce_run(const RunFile& run) {
    if (inv_.json) return;  // the new file's run_start line says it
    inv_.out.line(inv_.out.paint("== run " + run.run + " ==", Color::Bold));
  }

  bool failed() const { return inv_.out.failed(); }
  void flush() { inv_.out.flush(); }

 private:
  // Returns false when the line is not an event.
  bool take(const std::string& path, std::string_view line, uint64_t line_no, bool last) {
    auto ev = parse_event(line);
    if (!ev) {
      if (!last) print_warning(path + ":" + std::to_string(line_no) + ": " + ev.error() + "; skipped.");
      return false;
    }
    if (!matches_any(targets_, ev->target) || !matches_any(events_, ev->event)) return true;
    // While holding, only the last *last_ matches are kept: with -n 3 and five matches, the deque
    // ends with matches 3, 4 and 5.
    if (holding_ && last_) {
      held_.push_back(std::move(ev).value());
      if (held_.size() > *last_) held_.pop_front();
      return true;
    }
    print(*ev);
    return true;
  }

  void print(const FeedEvent& ev) {
    // --json prints the feed line exactly as read; otherwise tail_line formats the event for this
    // output.
    inv_.out.line(inv_.json ? std::string_view(ev.raw) : std::string_view(tail_line(ev, inv_.out)));
  }

  Invocation& inv_;
  std::vector<std::string> targets_;
  std::vector<std::string> events_;
  std::optional<uint64_t> last_;
  // holding_ starts true and is cleared by release_held, so -n limits only the first batch, and
  // later lines print as they arrive.
  bool holding_ = true;
  std::deque<FeedEvent> held_;
};

}  // namespace

int run_tail(std::span<const std::string> words) {
  static const auto specs = with_common_options({
      {"dir", 0, true},
      {"follow", 'f', false},
      {"target", 't', true},
      {"event", 'e', true},
      {"lines", 'n', true},
      {"run", 0, true},
      {"program", 'p', true},
  });
  Invocation inv;
  if (auto done = parse_invocation(words, specs, kUsage, inv)) return *done;
  const ParsedArgs& args = inv.args;
  if (args.positional.size() > 1) return usage_error("tail takes at most one RUN.", kUsage);
  std::optional<std::string> named = args.value("run");
  // A positional RUN overrides --run when both are given.
  if (!args.positional.empty()) named = args.positional[0];
  std::optional<uint64_t> last;
  if (auto n = args.value("lines")) {
    last = parse_count(*n);
    if (!last) return usage_error("-n needs a whole number, not " + *n + ".", kUsage);
  }
  const std::optional<std::string> program = args.value("program");
  if (named && program) return usage_error("RUN and --program exclude each other.", kUsage);
  const std::string dir = args.value("dir").value_or(std::string(kDefaultEventsDir));
  const bool follow = args.flag("follow");

  Tail tail(inv, args.list("target"), args.list("event"), last);
  // The handlers are installed only with --follow, so without it Ctrl-C keeps its default effect.
  if (follow) install_stop_handlers();

  auto run = find_run(dir, named, program);
  // A missing run means waiting only with --follow and no named run; a named run that is not found
  // fails at once.
  if (!run && follow && !named) {
    print_note("waiting for a run in " + dir + "; start your program with TROV_EVENTS=1 to write one.");
    while (!run && !g_stop) {
      nap();
      run = find_run(dir, named, program);
    }
    if (g_stop) return kExitOk;
  }
  if (!run) {
    print_error(run.error());
    return kExitFailed;
  }

  auto follower = std::make_unique<FeedFollower>(run->path);
  // Without --follow this first drain is also the last, so it finishes any unterminated last line.
  // If stdout fails, the command returns kExitOk.
  if (!tail.drain(*follower, !follow)) return kExitOk;
  // Held lines print only after the whole first batch, so -n shows the last COUNT matches of what
  // the file already held.
  tail.release_held();
  tail.flush();
  if (!follow) return kExitOk;

  std::string current = run->run;
  for (int idle = 0; !g_stop && !tail.failed(); ) {
    nap();
    if (g_stop) break;
    if (!tail.drain(*follower, false)) break;
    tail.flush();
    // A named run is followed until stopped. Otherwise every kPollsPerRunCheck-th poll, roughly
    // once a second, looks for a newer run.
    if (named || ++idle < kPollsPerRunCheck) continue;
    idle = 0;
    auto newest = find_run(dir, std::nullopt, program);
    // A failed lookup, or finding the same run, keeps following the current file.
    if (!newest || newest->run == current) continue;
    // A newer run has started: finish the old file and move on.
    if (!tail.drain(*follower, true)) break;
    current = newest->run;
    tail.announce_run(*newest);
    // The old follower is replaced only after its final drain, and the new file is drained at
    // once, as the first one was.
    follower = std::make_unique<FeedFollower>(newest->path);
    if (!tail.drain(*follower, false)) break;
    tail.flush();
  }
  tail.flush();
  return kExitOk;
}

}  // namespace trov_cli

// trov stats: per target, what the calls of a run came to, from the feed alone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fnmatch.h>
#include <map>

#include "trov_cli/command_base.h"
#include "trov_cli/commands.h"
#include "trov_cli/feed.h"
#include "trov_cli/stats.h"

namespace trov_cli {

namespace {

// Builds the `trov stats` report. run_stats selects one run, every run, or every run of one
// program from the events directory. It feeds each event of those feeds into a StatsBuilder, then
// keeps only the targets matching the --target shell patterns. StatsBuilder keys calls by run and
// call id, so equal call ids in different runs stay apart, and credits each event to the target
// named on its line. The figures are printed either as one JSON object per target or as a heading
// and a fixed-width table, and latency percentiles are computed by nearest rank when printed.
constexpr std::string_view kUsage =
    "usage: trov stats [--dir DIR] [--run RUN | --all] [--program NAME]\n"
    "                  [--target PATTERN] [--json]\n"
    "\n"
    "Per target, from the feed of the newest run in DIR (default .trov/events), of\n"
    "RUN, or of every run (--all): calls, results by code, attempts per call,\n"
    "throttled calls, breaker openings, and latency percentiles from call_start to\n"
    "call_end. --program NAME reads the newest run (or with --all every run) of\n"
    "that program, named after its main script.\n";

std::string cell(uint64_t n) { return std::to_string(n); }

// Shows "-" for a target with no measured latency, because percentile returns none for an empty
// list.
std::string latency_cell(const TargetStats& t, double p) {
  auto v = percentile(t.latencies_ms, p);
  return v ? format_duration(*v) : "-";
}

void print_table(const std::vector<TargetStats>& targets, Output& out) {
  // target, calls, ok, failed, att/call, thr, brk, p50, p90, p99: 76 columns.
  constexpr size_t kNumbers = 6 + 6 + 6 + 9 + 5 + 5 + 7 + 7 + 7;
  size_t tw = 0;
  if (out.limited()) {
    // On a limited terminal the target column gets what the 58 number columns leave, less one,
    // capped at 40. A width of 100 gives 100 - 58 - 1 = 41, capped to 40. Widths of 70 or less
    // fall back to 20.
    const size_t target_w = out.width() > kNumbers + 12 ? out.width() - kNumbers - 1 : 20;
    tw = std::min<size_t>(target_w, 40);
  } else {
    // Nothing is cut: the column is as wide as the longest target.
    tw = display_width("target") + 1;
    // The +1 keeps a space between the longest target and the first number column.
    for (const TargetStats& t : targets) tw = std::max(tw, display_width(t.target) + 1);
  }
  auto row = [&](const std::string& target, const std::vector<std::string>& cols) {
    static constexpr size_t widths[] = {6, 6, 6, 9, 5, 5, 7, 7, 7};
    std::string line = pad(fit(target, tw), tw);
    // Each column is padded to its fixed width from widths, in the same order as the heading's
    // columns.
    for (size_t i = 0; i < cols.size(); ++i) line += pad(cols[i], widths[i], true);
    return line;
  };
  out.line(out.paint(row("target", {"calls", "ok", "fail", "att/call", "thr", "brk", "p50", "p90", "p99"}),
                     Color::Bold));
  for (const TargetStats& t : targets) {
    char att[16];
    std::snprintf(att, sizeof att, "%.2f", t.attempts_per_call());
    // A target with no ok result has no "ok" key, and at() would throw, so count guards the
    // lookup.
    uint64_t ok = t.results.count("ok") ? t.results.at("ok") : 0;
    // fail is finished minus ok, so unfinished calls count in neither column; they appear in the
    // note line instead.
    out.line(row(t.target, {cell(t.calls), cell(ok), cell(t.finished - ok), att, cell(t.throttled_calls),
                            cell(t.breaker_openings), latency_cell(t, 50), latency_cell(t, 90),
                            latency_cell(t, 99)}));
    std::string notes;
    // The dim note line lists each non-ok result with its count, then cache hits and unfinished
    // calls, e.g. "  timeout 2, cache hits 5, 1 unfinished".
    for (const auto& [code, n] : t.results) {
      if (code == "ok") continue;
      notes += (notes.empty() ? "" : ", ") + code + " " + std::to_string(n);
    }
    if (t.cache_hits) notes += (notes.empty() ? "" : ", ") + std::string("cache hits ") + cell(t.cache_hits);
    if (t.calls > t.finished) notes += (notes.empty() ? "" : ", ") + cell(t.calls - t.finished) + " unfinished";
    if (!notes.empty()) out.line(out.paint(fit("  " + notes, out.width()), Color::Dim));
  }
  out.line(out.paint(fit("thr: throttled calls; brk: breaker openings; latency from call_start to call_end",
                         out.width()),
                     Color::Dim));
}

}  // namespace

// values is taken by value, so sorting here leaves the caller's list untouched.
std::optional<uint64_t> percentile(std::vector<uint64_t> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least p percent of the values at or
  // below it.
  double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  // With 10 values, p=90 gives rank 9 and index 8, and p=99 gives ceil(9.9)=10 and index 9. p=0
  // gives rank 0, which is clamped to index 0.
  size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  // The min keeps a p above 100, whose rank would pass the end, on the largest value.
  return values[std::min(i, values.size() - 1)];
}

double TargetStats::attempts_per_call() const {
  // With zero finished calls this returns 0.0 rather than dividing by zero.
  return finished ? static_cast<double>(attempts) / static_cast<double>(finished) : 0.0;
}

void StatsBuilder::add(const std::string& run, const FeedEvent& ev) {
  // Events with no call id belong to no call and count toward no target.
  if (ev.call.empty()) return;
  // operator[] creates the call state on first sight, so an event seen before its call_start gets
  // a state with no start time.
  auto& call = calls_[{run, ev.call}];
  if (ev.event == "call_start") {
    call.target = ev.target;
    call.start_ms = ev.ms;
    // calls counts call_start lines and credits the target named on that line.
    target(ev.target).calls++;
    return;
  }
  // Later events are credited to the target named on their own line, not the one remembered from
  // call_start.
  TargetStats& t = target(ev.target);
  // The call's throttled flag makes a call with several throttle lines count once in
  // throttled_calls.
  if (ev.event == "throttle" && !call.throttled) {
    call.throttled = true;
    t.throttled_calls++;
  } else if (ev.event == "breaker_open") {
    t.breaker_openings++;
  } else if (ev.event == "cache_hit") {
    t.cache_hits++;
  } else if (ev.event == "call_end") {
    t.finished++;
    std::string result = ev.text("result").value_or("?");
    // A non-ok result is replaced by the line's code when it has one, so results holds e.g. "ok"
    // and "timeout". A line with no result at all counts under "?".
    if (result != "ok") result = ev.text("code").value_or(result);
    t.results[result]++;
    uint64_t n = ev.number("attempts").value_or(0);
    t.attempts += n;
    t.max_attempts = std::max(t.max_attempts, n);
    // Latency is recorded only when the call_start was seen and its ms is not later than
    // call_end's, so the unsigned difference cannot wrap.
    if (call.start_ms && ev.ms >= *call.start_ms) t.latencies_ms.push_back(ev.ms - *call.start_ms);
  }
}

TargetStats& StatsBuilder::target(const std::string& name) {
  // try_emplace creates and names a target once; later lookups return the same entry.
  auto [it, fresh] = targets_.try_emplace(name);
  if (fresh) it->second.target = name;
  return it->second;
}

std::vector<TargetStats> StatsBuilder::targets() const {
  std::vector<TargetStats> out;
  // targets_ is a std::map, so the copies come out ordered by target name.
  for (const auto& [name, t] : targets_) out.push_back(t);
  return out;
}

Json stats_json(const TargetStats& t) {
  Json j = Json::object();
  j["target"] = t.target;
  j["calls"] = t.calls;
  j["finished"] = t.finished;
  j["results"] = Json(t.results);
  j["attempts_per_call"] = t.attempts_per_call();
  j["max_attempts"] = t.max_attempts;
  j["throttled_calls"] = t.throttled_calls;
  j["breaker_openings"] = t.breaker_openings;
  j["cache_hits"] = t.cache_hits;
  Json lat = Json::object();
  for (auto [name, p] : {std::pair{"p50", 50.0}, {"p90", 90.0}, {"p99", 99.0}}) {
    auto v = percentile(t.latencies_ms, p);
    // A percentile with no latencies to draw on becomes JSON null.
    lat[name] = v ? Json(*v) : Json(nullptr);
  }
  j["latency_ms"] = std::move(lat);
  return j;
}

int run_stats(std::span<const std::string> words) {
  static const auto specs =
      with_common_options({{"dir", 0, true}, {"run", 0, true}, {"all", 0, false}, {"target", 't', true},
                           {"program", 'p', true}});
  Invocation inv;
  // A returned exit code means the invocation is already handled and the command ends here.
  if (auto done = parse_invocation(words, specs, kUsage, inv)) return *done;
  const ParsedArgs& args = inv.args;
  if (!args.positional.empty()) return usage_error("stats takes no positional argument; use --run RUN.", kUsage);
  if (args.flag("all") && args.value("run")) return usage_error("--all and --run exclude each other.", kUsage);
  const std::optional<std::string> program = args.value("program");
  if (program && args.value("run")) return usage_error("--program and --run exclude each other.", kUsage);
  const std::string dir = args.value("dir").value_or(std::string(kDefaultEventsDir));

  std::vector<RunFile> runs;
  if (args.flag("all")) {
    auto all = list_runs(dir);
    if (!all) {
      print_error(all.error());
      return kExitFailed;
    }
    runs = std::move(all).value();
    if (program) {
      std::string name = *program;
      // A trailing .py is dropped before comparing, so --program main.py and --program main match
      // the same runs; a bare ".py" is compared as it stands.
      if (name.size() > 3 && name.ends_with(".py")) name.resize(name.size() - 3);
      // run_label yields an optional, and a run without a label compares unequal, so it is
      // dropped.
      std::erase_if(runs, [&](const RunFile& r) { return run_label(r.path) != name; });
    }
  } else {
    auto run = find_run(dir, args.value("run"), program);
    if (!run) {
      print_error(run.error());
      return kExitFailed;
    }
    runs.push_back(std::move(run).value());
  }

  StatsBuilder builder;
  uint64_t span_ms = 0;
  for (const RunFile& run : runs) {
    auto feed = read_feed(run.path);
    if (!feed) {
      print_error(feed.error());
      return kExitFailed;
    }
    warn_problems(run.path, feed->problems);
    for (const FeedEvent& ev : feed->events) {
      builder.add(run.run, ev);
      // span_ms keeps the largest event ms; the heading shows it as a duration only when a single
      // run is read.
      span_ms = std::max(span_ms, ev.ms);
    }
  }
  std::vector<TargetStats> targets = builder.targets();
  std::vector<std::string> patterns = args.list("target");
  if (!patterns.empty()) {
    // A target is kept when any pattern matches its name under fnmatch; more --target values widen
    // the match.
    std::erase_if(targets, [&](const TargetStats& t) {
      return std::none_of(patterns.begin(), patterns.end(),
                          [&](const std::string& p) { return fnmatch(p.c_str(), t.target.c_str(), 0) == 0; });
    });
  }

  Output& out = inv.out;
  if (inv.json) {
    for (const TargetStats& t : targets) {
      Json j = stats_json(t);
      // Only a single-run report tags each object with its run; with several runs the figures are
      // pooled and no run is named.
      if (runs.size() == 1) j["run"] = runs[0].run;
      // One compact line per target; invalid UTF-8 is replaced instead of making dump throw.
      out.line(j.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  } else {
    uint64_t calls = 0;
    for (const TargetStats& t : targets) calls += t.calls;
    // The heading starts as the run count and directory, then is replaced for a single run or for
    // a program, e.g. "run R (main): 3 calls to 2 targets in" followed by the span.
    std::string head = std::to_string(runs.size()) + " runs in " + dir;
    if (runs.size() == 1) {
      head = "run " + runs[0].run;
      if (auto label = run_label(runs[0].path)) head += " (" + *label + ")";
    } else if (program) {
      head = std::to_string(runs.size()) + " runs of " + *program + " in " + dir;
    }
    head += ": " + std::to_string(calls) + (calls == 1 ? " call" : " calls") + " to " +
            std::to_string(targets.size()) + (targets.size() == 1 ? " target" : " targets");
    if (runs.size() == 1) head += " in " + format_duration(span_ms);
    out.line(out.paint(fit(head, out.width()), Color::Bold));
    // With no targets only the heading is printed, which then reads "0 calls to 0 targets".
    if (!targets.empty()) {
      out.line("");
      print_table(targets, out);
    }
  }
  out.flush();
  return kExitOk;
}

}  // namespace trov_cli

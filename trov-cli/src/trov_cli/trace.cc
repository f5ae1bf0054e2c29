// trov trace: every event of one call as a timeline, with what it came to.
//
// A reference is what an error message carries: "{run}#{seq}", the run and the
// seq of the call's call_start line. A trace id ("t-000042") names a call of a
// run too, given with it ("{run}#t-000042") or alone (the newest run, or --run).
// A step replayed from a journal has the trace id "flow-{flow_id}-s{seq}" and no
// events: it did not run in this run, so its journal record is shown instead.
#include "trov_cli/command_base.h"
#include "trov_cli/commands.h"
#include "trov_cli/describe.h"
#include "trov_cli/feed.h"
#include "trov_cli/journal_open.h"
#include "trov_cli/journal_view.h"

namespace trov_cli {

namespace {

// Shows one call of a run as a timeline or as a single JSON object, or shows a journal step when
// the reference names a replayed step. run_trace tries the replayed-step form first, then parses
// RUN#SEQ or a trace id, finds the run, reads its whole feed and collects the events whose call id
// matches. summarize folds those events into attempt counts, waits, cache and breaker notes.
// summary_json and print_timeline both render that result, using the call_start line when there is
// one and otherwise the first event. trace_replayed reads the step from a journal opened for
// reading and prints it with the journal view's step lines.
constexpr std::string_view kUsage =
    "usage: trov trace REF [--dir DIR] [--run RUN | --program NAME]\n"
    "                  [--journal LOCATION] [--json]\n"
    "\n"
    "Shows every event of one call: attempts (with each failed one's message),\n"
    "waits, throttling, breaker decisions and the outcome. REF is what an error\n"
    "message shows after \"trov trace\" (RUN#SEQ), or a trace id: RUN#t-000042, or\n"
    "t-000042 with --run RUN (default: the newest run in DIR, .trov/events, or the\n"
    "newest of the program NAME). A replayed step's trace id (flow-FLOW_ID-sSEQ) is\n"
    "looked up in the journal (default .trov/journal.db).\n";

// parse_ref sets exactly one of seq and call. A seq always comes with a run, while a trace id may
// come without one until --run or the newest run supplies it.
struct Ref {
  std::optional<std::string> run;
  std::optional<uint64_t> seq;
  std::optional<std::string> call;
};

// "flow-{flow_id}-s{seq}" → (flow id, seq).
std::optional<std::pair<std::string, uint64_t>> replayed_step(std::string_view ref) {
  if (!ref.starts_with("flow-")) return std::nullopt;
  // For "flow-abc-s3", s is 8, seq is 3 and the flow id is "abc". rfind takes the last "-s", so a
  // flow id that itself contains "-s" stays whole.
  size_t s = ref.rfind("-s");
  // s < 5 rejects "flow-s3", where the only "-s" starts at the dash after "flow".
  if (s == std::string_view::npos || s < 5) return std::nullopt;
  auto seq = parse_count(ref.substr(s + 2));
  if (!seq) return std::nullopt;
  return std::pair{std::string(ref.substr(5, s - 5)), *seq};
}

std::optional<Ref> parse_ref(std::string_view text) {
  Ref ref;
  size_t hash = text.find('#');
  std::string_view what = text;
  if (hash != std::string_view::npos) {
    // A leading # leaves no run before it, so the text is rejected rather than read as an empty
    // run.
    if (hash == 0) return std::nullopt;
    ref.run = std::string(text.substr(0, hash));
    what = text.substr(hash + 1);
  }
  // A bare number is a seq only with a run, so "12" alone is rejected while "R#12" is seq 12; "t-"
  // alone is rejected because it names no id.
  if (auto seq = parse_count(what); seq && ref.run) {
    ref.seq = *seq;
  } else if (what.starts_with("t-") && what.size() > 2) {
    ref.call = std::string(what);
  } else {
    return std::nullopt;
  }
  return ref;
}

struct Summary {
  uint32_t attempts = 0;
  std::vector<uint64_t> backoffs;
  uint64_t throttled_ms = 0;
  bool throttled = false;
  std::vector<std::string> breaker;  // decisions in order
  std::optional<std::string> cache;
  // start and end point into the feed's event vector, which must outlive the Summary.
  const FeedEvent* start = nullptr;
  const FeedEvent* end = nullptr;
};

Summary summarize(const std::vector<const FeedEvent*>& events) {
  Summary s;
  for (const FeedEvent* ev : events) {
    const std::string& e = ev->event;
    // The first call_start and the last call_end are used if a call has several.
    if (e == "call_start" && !s.start) s.start = ev;
    if (e == "call_end") s.end = ev;
    if (e == "attempt_start") ++s.attempts;
    if (e == "backoff") s.backoffs.push_back(ev->number("wait_ms").value_or(0));
    if (e == "throttle") {
      s.throttled = true;
      s.throttled_ms += ev->number("wait_ms").value_or(0);
    }
    // A cache hit overrides an earlier miss message, while a miss never replaces one already
    // recorded.
    if (e == "cache_hit") s.cache = "served from the " + ev->text("scope").value_or("?") + " cache";
    if (e == "cache_miss" && !s.cache) s.cache = "missed the " + ev->text("scope").value_or("?") + " cache";
    if (e == "breaker_reject") s.breaker.push_back("rejected the call (open)");
    if (e == "breaker_half_open") s.breaker.push_back("let it through as a probe (half-open)");
    if (e == "breaker_open") {
      s.breaker.push_back("opened, cooldown " + format_duration(ev->number("cooldown_ms").value_or(0)));
    }
    if (e == "breaker_close") s.breaker.push_back("closed");
  }
  return s;
}

std::optional<uint64_t> latency(const Summary& s) {
  // There is no latency unless both ends were seen and the end is not earlier than the start, so
  // the unsigned difference cannot wrap.
  if (!s.start || !s.end || s.end->ms < s.start->ms) return std::nullopt;
  return s.end->ms - s.start->ms;
}

Json summary_json(const std::string& run, const std::string& call, const Summary& s,
                  const std::vector<const FeedEvent*>& events) {
  Json j = Json::object();
  j["run"] = run;
  j["call"] = call;
  j["ref"] = s.start ? Json(run + "#" + std::to_string(s.start->seq)) : Json(nullptr);
  // events is not empty here, because run_trace returns before rendering an empty list; without a
  // call_start, the first event supplies the target.
  const FeedEvent* any = s.start ? s.start : events.front();
  j["target"] = any->target;
  j["op"] = s.start ? s.start->text("op").value_or("") : "";
  Json evs = Json::array();
  // Events are embedded as their parsed fields, not as the raw lines.
  for (const FeedEvent* ev : events) evs.push_back(ev->fields);
  j["events"] = std::move(evs);
  j["attempts"] = s.attempts;
  j["throttle_wait_ms"] = s.throttled_ms;
  j["backoff_ms"] = s.backoffs;
  if (s.end) {
    Json o = Json::object();
    o["result"] = s.end->text("result").value_or("");
    // code is null rather than an empty string when call_end carries none.
    o["code"] = s.end->text("code") ? Json(*s.end->text("code")) : Json(nullptr);
    o["attempts"] = s.end->number("attempts").value_or(0);
    auto lat = latency(s);
    o["latency_ms"] = lat ? Json(*lat) : Json(nullptr);
    j["outcome"] = std::move(o);
  } else {
    j["outcome"] = nullptr;
  }
  return j;
}

void print_timeline(const std::string& run, const std::string& call, const Summary& s,
                    const std::vector<const FeedEvent*>& events, Output& out) {
  const FeedEvent* first = s.start ? s.start : events.front();
  std::string head = "call " + call + "  " + first->target;
  if (s.start) {
    if (auto op = s.start->text("op"); op && !op->empty()) head += "  " + *op;
  }
  out.line(out.paint(fit(head, out.width()), Color::Bold));
  std::string where = s.start ? "ref " + run + "#" + std::to_string(s.start->seq) + ", " +
                                   format_offset(s.start->ms) + " into the run"
                             : "run " + run + " (its call_start line is missing)";
  out.line(out.paint(fit(where, out.width()), Color::Dim));
  out.line("");

  // Offsets are measured from the heading's line; an event with an earlier ms shows as +0 instead
  // of wrapping.
  const uint64_t t0 = first->ms;
  for (const FeedEvent* ev : events) {
    std::string at = "+" + format_offset(ev->ms >= t0 ? ev->ms - t0 : 0);
    std::string name = pad(ev->event, 17);
    std::string text = describe(*ev);
    if (ev->event == "call_start") text.clear();  // the op is in the heading
    std::string prefix = pad(at, 10, true) + "  ";
    // 18 covers the 17-column event name plus its following space, and the description gets what
    // is left; when the width cannot hold the prefix and name, room is 0.
    size_t room = out.width() > display_width(prefix) + 18 ? out.width() - display_width(prefix) - 18 : 0;
    std::string line = out.paint(prefix, Color::Dim) + out.paint(name, color_of(*ev)) + " " + fit(text, room);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.line(line);
  }
  out.line("");

  std::string outcome;
  if (s.end) {
    outcome = s.end->text("result").value_or("?");
    if (auto code = s.end->text("code")) outcome += " " + *code;
    auto n = s.end->number("attempts").value_or(0);
    outcome += " after " + std::to_string(n) + (n == 1 ? " attempt" : " attempts");
    if (auto lat = latency(s)) outcome += " in " + format_duration(*lat);
    if (s.end->text("result") == "abandoned") outcome += " (its task was cancelled, or it was interrupted)";
    out.line("outcome  " + out.paint(outcome, color_of(*s.end)));
  } else {
    out.line("outcome  " + out.paint("unfinished: no call_end yet (still running, or the program ended first)",
                                     Color::Yellow));
  }
  if (s.cache) out.line("cache    " + *s.cache);
  if (s.throttled) out.line("rate     throttled, waited " + format_duration(s.throttled_ms));
  if (!s.backoffs.empty()) {
    std::string w = "retries  backed off ";
    for (size_t i = 0; i < s.backoffs.size(); ++i) w += (i ? ", " : "") + format_duration(s.backoffs[i]);
    out.line(fit(w, out.width()));
  }
  // Only the first breaker decision carries the label; the rest are indented under it.
  for (size_t i = 0; i < s.breaker.size(); ++i) {
    out.line(std::string(i == 0 ? "breaker  " : "         ") + s.breaker[i]);
  }
}

int trace_replayed(const std::string& flow_id, uint64_t seq, Invocation& inv) {
  std::string location = inv.args.value("journal").value_or(std::string(kDefaultJournal));
  auto opened = open_journal_for_reading(location);
  if (!opened) {
    print_error("flow-" + flow_id + "-s" + std::to_string(seq) +
                " is a step replayed from a journal, so it has no events, and the journal cannot be read: " +
                opened.error() + " Pass the flow's journal with --journal.");
    return kExitFailed;
  }
  // step_at yields an error, an empty optional when there is no such step, or the step's key and
  // outcome; each case gets its own message below.
  auto step = opened->journal->step_at(trov_journal::FlowId(flow_id), seq);
  if (!step) {
    print_error("cannot read step " + std::to_string(seq) + " of " + flow_id + " in " + opened->shown_as +
                ": " + step.error().display() + ".");
    return kExitFailed;
  }
  if (!*step) {
    print_error("no step " + std::to_string(seq) + " of flow " + flow_id + " in " + opened->shown_as + ".");
    return kExitFailed;
  }
  const auto& [key, outcome] = **step;
  DecodedPayload payload = trov_journal::decode_step_payload(outcome);
  Output& out = inv.out;
  if (inv.json) {
    Json j = trov_journal::step_json(key, outcome, payload.value, seq);
    j["flow_id"] = flow_id;
    out.line(j.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    // The attempt counter at seq 0 says when the latest run entered the flow.
    std::optional<int64_t> entered;
    // A failed or empty read of seq 0 is not an error here; entered just stays empty when passed
    // to step_took.
    if (auto counter = opened->journal->step_at(trov_journal::FlowId(flow_id), 0); counter && *counter) {
      entered = latest_entry({{0, (*counter)->first, (*counter)->second}});
    }
    // The seq column is at least three wide and grows with longer numbers, e.g. seq 12345 gives 5.
    const size_t seq_width = std::max<size_t>(3, std::to_string(seq).size());
    out.line(out.paint(fit("step " + std::to_string(seq) + " of flow " + flow_id, out.width()), Color::Bold));
    out.line(fit("recorded in " + opened->shown_as + "; a step answered from the journal has no events.",
                 out.width()));
    out.line("");
    out.line(out.paint(step_heading(seq_width), Color::Dim));
    for (const std::string& l :
         step_lines(seq, seq_width, key, outcome, step_took(outcome, entered), payload, out)) {
      out.line(l);
    }
  }
  out.flush();
  // The decode warning is printed after the output is flushed, so it follows the printed step.
  if (payload.undecodable) print_warning("the step's payload could not be decoded.");
  return kExitOk;
}

}  // namespace

int run_trace(std::span<const std::string> words) {
  static const auto specs = with_common_options(
      {{"dir", 0, true}, {"run", 0, true}, {"journal", 'j', true}, {"program", 'p', true}});
  Invocation inv;
  if (auto done = parse_invocation(words, specs, kUsage, inv)) return *done;
  if (inv.args.positional.size() != 1) return usage_error("trace takes one REF.", kUsage);
  const std::string& text = inv.args.positional[0];

  // A replayed-step id would fail parse_ref, so it is recognised first and sent to the journal
  // instead of the feed.
  if (auto replayed = replayed_step(text)) return trace_replayed(replayed->first, replayed->second, inv);
  auto ref = parse_ref(text);
  if (!ref) {
    return usage_error("not a trace reference: " + text +
                           " (expected RUN#SEQ as error messages show it, RUN#t-000042 or t-000042).",
                       kUsage);
  }
  // A run inside the reference wins over --run, and --program is used only when neither supplied a
  // run.
  if (!ref->run) ref->run = inv.args.value("run");
  const std::string dir = inv.args.value("dir").value_or(std::string(kDefaultEventsDir));
  auto run = find_run(dir, ref->run, ref->run ? std::nullopt : inv.args.value("program"));
  if (!run) {
    print_error(run.error());
    return kExitFailed;
  }
  auto feed = read_feed(run->path);
  if (!feed) {
    print_error(feed.error());
    return kExitFailed;
  }
  warn_problems(run->path, feed->problems);

  std::string call;
  if (ref->seq) {
    const FeedEvent* line = nullptr;
    // The loop does not stop at the first match, so if several lines share the seq, the last one
    // is used.
    for (const FeedEvent& ev : feed->events) {
      if (ev.seq == *ref->seq) line = &ev;
    }
    if (!line) {
      // The error reports the last line's seq as the upper end of the range, or 0 for an empty
      // feed.
      uint64_t last = feed->events.empty() ? 0 : feed->events.back().seq;
      print_error("run " + run->run + " has no line with seq " + std::to_string(*ref->seq) +
                  " (its lines run to seq " + std::to_string(last) + ").");
      return kExitFailed;
    }
    if (line->call.empty()) {
      print_error("line seq " + std::to_string(*ref->seq) + " of run " + run->run + " is " + line->event +
                  ", which belongs to no call.");
      return kExitFailed;
    }
    call = line->call;
  } else {
    call = *ref->call;
  }

  std::vector<const FeedEvent*> events;
  for (const FeedEvent& ev : feed->events) {
    // Every event carrying the call id is kept, in feed order, which both renderers rely on for
    // the timeline.
    if (ev.call == call) events.push_back(&ev);
  }
  if (events.empty()) {
    // "t-nested" gets its own message, since such calls write no events that could be found.
    if (call == "t-nested") {
      print_error("t-nested is a call made from inside a running effect: it passes straight through "
                  "and writes no events. Trace the call whose effect made it.");
      return kExitFailed;
    }
    print_error("run " + run->run + " has no events of call " + call + ".");
    return kExitFailed;
  }
  Summary s = summarize(events);
  if (inv.json) {
    inv.out.line(summary_json(run->run, call, s, events).dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    print_timeline(run->run, call, s, events, inv.out);
  }
  inv.out.flush();
  return kExitOk;
}

}  // namespace trov_cli

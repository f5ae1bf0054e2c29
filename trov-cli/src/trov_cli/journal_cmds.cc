// trov flows and trov steps: the durable flows of an entry point and the steps of
// one flow, read from a journal.
#include <algorithm>

#include "trov_cli/command_base.h"
#include "trov_cli/commands.h"
#include "trov_cli/journal_open.h"
#include "trov_cli/journal_view.h"

namespace trov_cli {

namespace {

// Printed for --help and with every usage error of run_flows. Its rules are enforced there:
// --limit is refused together with ENTRYPOINT, and refused together with --incomplete.
constexpr std::string_view kFlowsUsage =
    "usage: trov flows [ENTRYPOINT] [--journal LOCATION] [--limit N | --incomplete]\n"
    "                  [--json]\n"
    "\n"
    "Lists the durable flows of ENTRYPOINT (for example py:pipeline.ingest:main),\n"
    "oldest first; without ENTRYPOINT, the N most recently created flows of every\n"
    "entry point (--limit, default 20). With --incomplete, every unfinished flow\n"
    "(of ENTRYPOINT, or of all) and why: running with a live lease, running with a\n"
    "lapsed lease or a holder that is gone (free to resume), failed, or dead.\n"
    "LOCATION is an SQLite file (default .trov/journal.db), a postgres:// URL or\n"
    "PostgreSQL key=value pairs; it is read only, never changed.\n";

constexpr std::string_view kStepsUsage =
    "usage: trov steps FLOW_ID [--journal LOCATION] [--json]\n"
    "\n"
    "Lists the journaled steps of one flow in order of their seq (a step's trace id\n"
    "is flow-FLOW_ID-sSEQ), with their payloads decoded. \"took\" is the time the\n"
    "step took in the run that finished it: a step taken over by a later run after\n"
    "a crash is marked (resumed) and counts from that run's entry. LOCATION is an\n"
    "SQLite file (default .trov/journal.db), a postgres:// URL or PostgreSQL\n"
    "key=value pairs; it is read only, never changed.\n";

// Used only when neither --limit nor ENTRYPOINT is given. With ENTRYPOINT, every flow of that
// entry point is listed.
constexpr uint64_t kDefaultRecentFlows = 20;

// Failed and Dead share red. The None fallback covers a status value outside the four cases.
Color flow_color(trov_journal::FlowStatus s) {
  switch (s) {
    case trov_journal::FlowStatus::Running: return Color::Yellow;
    case trov_journal::FlowStatus::Completed: return Color::Green;
    case trov_journal::FlowStatus::Failed: return Color::Red;
    case trov_journal::FlowStatus::Dead: return Color::Red;
  }
  return Color::None;
}

std::string journal_location(const ParsedArgs& args) {
  return args.value("journal").value_or(std::string(kDefaultJournal));
}

// Zero takes the plural: plural(0, "flow") is "0 flows", plural(1, "flow") is "1 flow", plural(3,
// "flow") is "3 flows".
std::string plural(size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// `with_entrypoint`: when flows of several entry points are listed together.
void print_flow(const trov_journal::FlowDescriptor& f, bool with_entrypoint, Output& out) {
  // The status column is padded to 10 columns, so the flow id starts at column 10 and is fitted to
  // the rest of the width. Each detail line below starts with 10 spaces to line up under the id.
  std::string status = pad(trov_journal::to_db(f.status), 10);
  out.line(out.paint(status, flow_color(f.status)) + fit(f.flow_id.str(), out.width() - 10));
  std::string detail = "          created " + format_wall(f.created_at);
  // The "updated" part is left out when updated_at comes before created_at, because the difference
  // cast to uint64_t would wrap to a huge number. Example: created 1000, updated 3500 gives
  // "updated 2.50s later".
  if (f.updated_at >= f.created_at) {
    detail += ", updated " + format_duration(static_cast<uint64_t>(f.updated_at - f.created_at)) + " later";
  }
  out.line(out.paint(fit(detail, out.width()), Color::Dim));
  if (f.lease_holder) {
    std::string lease = "          leased by " + *f.lease_holder;
    if (f.lease_expires) lease += " until " + format_wall(*f.lease_expires);
    out.line(out.paint(fit(lease, out.width()), Color::Dim));
  }
  // The entry point is named only when flows of several entry points are mixed. When ENTRYPOINT
  // was given, the header line already names it.
  std::string hashes = "          " + (with_entrypoint ? "entry point " + f.entrypoint + ", " : std::string()) +
                       "args " + f.args_hash;
  if (f.code_hash) hashes += ", code " + *f.code_hash;
  out.line(out.paint(fit(hashes, out.width()), Color::Dim));
}

// Asks the journal for every unfinished flow, then keeps those of `entrypoint` in memory, so
// filtering still reads them all. An open or list failure prints one error and returns
// kExitFailed. An empty result is not an error.
int list_incomplete(Invocation& inv, const std::string& location, const std::optional<std::string>& entrypoint) {
  auto opened = open_journal_for_reading(location);
  if (!opened) {
    print_error(opened.error());
    return kExitFailed;
  }
  auto all = opened->journal->incomplete_flows(false);
  if (!all) {
    print_error("cannot list the unfinished flows in " + opened->shown_as + ": " + all.error().display() + ".");
    return kExitFailed;
  }
  std::vector<trov_journal::FlowDescriptor> flows;
  for (auto& f : *all) {
    if (!entrypoint || f.entrypoint == *entrypoint) flows.push_back(std::move(f));
  }
  // The clock is read once, so every flow's reason (such as the seconds a lease has left) is
  // measured against the same instant.
  const int64_t now = wall_now_ms();
  const std::string of = entrypoint ? "of " + *entrypoint : "of every entry point";
  Output& out = inv.out;
  // In --json each flow is one line: the journal's flow JSON plus an "unfinished" field. No header
  // and no "no flows" line are printed, so an empty result prints nothing.
  if (inv.json) {
    for (const auto& f : flows) {
      Json j = trov_journal::flow_json(f);
      j["unfinished"] = unfinished_reason(f, now);
      out.line(j.dump());
    }
  } else if (flows.empty()) {
    out.line("no unfinished flows " + of + " in " + opened->shown_as + ".");
  } else {
    out.line(out.paint(fit(plural(flows.size(), "unfinished flow") + " " + of + " in " + opened->shown_as,
                           out.width()),
                       Color::Bold));
    for (const auto& f : flows) {
      print_flow(f, !entrypoint, out);
      out.line(out.paint(fit("          unfinished: " + unfinished_reason(f, now), out.width()), Color::Dim));
    }
  }
  out.flush();
  return kExitOk;
}

}  // namespace

// The checks run in a fixed order: parse, at most one positional, the --incomplete branch, then
// --limit. Because the number is checked before the ENTRYPOINT rule, "--limit 0 ENTRY" reports the
// bad number first.
int run_flows(std::span<const std::string> words) {
  // Static, so the option table is built once and reused on later calls.
  static const auto specs =
      with_common_options({{"journal", 'j', true}, {"limit", 'n', true}, {"incomplete", 'i', false}});
  Invocation inv;
  if (auto done = parse_invocation(words, specs, kFlowsUsage, inv)) return *done;
  if (inv.args.positional.size() > 1) return usage_error("flows takes at most one ENTRYPOINT.", kFlowsUsage);
  std::optional<std::string> entrypoint;
  if (!inv.args.positional.empty()) entrypoint = inv.args.positional[0];
  if (inv.args.flag("incomplete")) {
    if (inv.args.value("limit")) return usage_error("--limit does not apply to --incomplete.", kFlowsUsage);
    return list_incomplete(inv, journal_location(inv.args), entrypoint);
  }
  uint64_t limit = kDefaultRecentFlows;
  if (auto n = inv.args.value("limit")) {
    auto parsed = parse_count(*n);
    if (!parsed || *parsed == 0) return usage_error("--limit needs a whole number above 0, not " + *n + ".", kFlowsUsage);
    if (entrypoint) return usage_error("--limit applies to the flows of every entry point only.", kFlowsUsage);
    limit = *parsed;
  }

  auto opened = open_journal_for_reading(journal_location(inv.args));
  if (!opened) {
    print_error(opened.error());
    return kExitFailed;
  }
  // With ENTRYPOINT, the journal itself lists all of that entry point's flows. Without it, the
  // backend-specific recent_flows callback of OpenedJournal returns the newest `limit` flows.
  auto flows = entrypoint ? opened->journal->flows_by_entrypoint(*entrypoint) : opened->recent_flows(limit);
  const std::string of = entrypoint ? "of " + *entrypoint : "of every entry point";
  if (!flows) {
    print_error("cannot list the flows " + of + " in " + opened->shown_as + ": " + flows.error().display() + ".");
    return kExitFailed;
  }
  Output& out = inv.out;
  if (inv.json) {
    for (const auto& f : *flows) out.line(trov_journal::flow_json(f).dump());
  } else if (flows->empty()) {
    out.line("no flows " + of + " in " + opened->shown_as + ".");
  } else {
    std::string head = plural(flows->size(), "flow") + " " + of + " in " + opened->shown_as;
    // Example without ENTRYPOINT and 3 flows: "the newest 3 flows of every entry point in
    // .trov/journal.db, oldest first". "newest" is printed even when fewer than `limit` flows
    // exist.
    if (!entrypoint) head = "the newest " + head + ", oldest first";
    out.line(out.paint(fit(head, out.width()), Color::Bold));
    for (const auto& f : *flows) print_flow(f, !entrypoint, out);
  }
  out.flush();
  return kExitOk;
}

// The flow row and its steps are read separately. A missing flow row is an error only when there
// are no steps either; steps without a row print with no status in the header.
int run_steps(std::span<const std::string> words) {
  static const auto specs = with_common_options({{"journal", 'j', true}});
  Invocation inv;
  if (auto done = parse_invocation(words, specs, kStepsUsage, inv)) return *done;
  if (inv.args.positional.size() != 1) return usage_error("steps takes one FLOW_ID.", kStepsUsage);
  const trov_journal::FlowId flow_id(inv.args.positional[0]);

  auto opened = open_journal_for_reading(journal_location(inv.args));
  if (!opened) {
    print_error(opened.error());
    return kExitFailed;
  }
  auto flow = opened->journal->get_flow(flow_id);
  if (!flow) {
    print_error("cannot read the flow " + flow_id.str() + " in " + opened->shown_as + ": " +
                flow.error().display() + ".");
    return kExitFailed;
  }
  // Steps are read from seq 0 on, so the attempt counter that latest_entry looks for at seq 0 is
  // part of the list.
  auto steps = opened->journal->steps_from(flow_id, 0);
  if (!steps) {
    print_error("cannot list the steps of " + flow_id.str() + " in " + opened->shown_as + ": " +
                steps.error().display() + ".");
    return kExitFailed;
  }
  // Here `flow` has been read without error, and `*flow` is empty when the journal has no row for
  // this id.
  if (!*flow && steps->empty()) {
    print_error("no flow " + flow_id.str() + " in " + opened->shown_as +
                " (trov flows lists the newest flows and their ids).");
    return kExitFailed;
  }

  Output& out = inv.out;
  const std::optional<int64_t> entered = latest_entry(*steps);
  // The seq column is at least 3 wide, the width of the "seq" heading. Otherwise it is the digit
  // count of the last step's seq, the largest in seq order. Example: a last seq of 1234 gives 4.
  const size_t seq_width = std::max<size_t>(3, steps->empty() ? 0 : std::to_string(steps->back().seq).size());
  size_t undecodable = 0;
  if (!inv.json) {
    std::string head = "flow " + flow_id.str();
    if (*flow) head += " (" + std::string(trov_journal::to_db((*flow)->status)) + ")";
    head += ": " + plural(steps->size(), "step");
    out.line(out.paint(fit(head, out.width()), Color::Bold));
    out.line(out.paint(step_heading(seq_width), Color::Dim));
  }
  for (const auto& step : *steps) {
    // Payloads are decoded in both modes so undecodable ones are counted for the warning below.
    DecodedPayload payload = trov_journal::decode_step_payload(step.outcome);
    if (payload.undecodable) ++undecodable;
    if (inv.json) {
      // The replace handler puts replacement characters into invalid UTF-8 instead of failing the
      // dump.
      out.line(trov_journal::step_json(step.key, step.outcome, payload.value, step.seq)
                   .dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
      StepTook took = step_took(step.outcome, entered);
      for (const std::string& l : step_lines(step.seq, seq_width, step.key, step.outcome, took, payload, out)) {
        out.line(l);
      }
    }
  }
  out.flush();
  // The warning goes to stderr after stdout is flushed, so it never mixes into JSON lines on
  // stdout.
  if (undecodable > 0) {
    print_warning(plural(undecodable, "step payload") + " of " + flow_id.str() +
                  " could not be decoded (shown as null with --json).");
  }
  return kExitOk;
}

}  // namespace trov_cli

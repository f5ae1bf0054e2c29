/*
 * Formats the steps of one flow for `trov steps`. latest_entry finds when the newest run entered
 * the flow, from the attempt counter at seq 0. step_took uses that instant to measure each
 * finished step. step_lines lays a step out in the columns named by step_heading, adding a second
 * line for its payload or a hex preview when it can't be decoded.
 */
#include "trov_cli/journal_view.h"

#include <cstdio>

#include "trovrun_core/flow/flow.h"

namespace trov_cli {

using namespace trov_journal;

namespace {

Color status_color(StepStatus s) {
  switch (s) {
    case StepStatus::Ok: return Color::Green;
    case StepStatus::Error: return Color::Red;
    case StepStatus::Running: return Color::Yellow;
  }
  return Color::None;
}

// Shows at most the first 16 bytes as two-digit hex separated by spaces, with " ..." when there
// are more. buf holds two digits and the terminating NUL.
std::string hex_preview(const Bytes& bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size() && i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) s += ' ';
    s += buf;
  }
  if (bytes.size() > 16) s += " ...";
  return s;
}

}  // namespace

std::optional<int64_t> latest_entry(const std::vector<NumberedStep>& steps) {
  for (const NumberedStep& s : steps) {
    // Only seq 0 carrying the attempt counter key counts, whatever other steps hold.
    if (s.seq == 0 && s.key.str() == trovrun_core::flow::kAttemptCounterKey) return s.outcome.ended_at;
  }
  return std::nullopt;
}

StepTook step_took(const StepOutcome& step, std::optional<int64_t> latest_entry) {
  StepTook t;
  // A marker records an instant (the attempt counter's two times are its first
  // and latest entries), not work that took time.
  if (!step.ended_at || step.kind == StepKind::Marker) return t;
  int64_t from = step.started_at;
  // Example: an effect started at 1000 in a run that died, the latest entry is at 5000, and it
  // ended at 5600. It took 600ms and is marked resumed. Had it ended before 5000, it would keep
  // its own start.
  if (step.kind == StepKind::Effect && latest_entry && from < *latest_entry && *step.ended_at >= *latest_entry) {
    from = *latest_entry;
    t.resumed = true;
  }
  // A step that ended before its start gets no ms and shows "-".
  if (*step.ended_at >= from) t.ms = static_cast<uint64_t>(*step.ended_at - from);
  return t;
}

std::string step_heading(size_t seq_width) {
  return "  " + pad("seq", seq_width, true) + "  status  kind    att     took  key";
}

std::vector<std::string> step_lines(uint64_t seq, size_t seq_width, const StepKey& key, const StepOutcome& step,
                                    const StepTook& took, const DecodedPayload& payload, const Output& out) {
  std::string number = pad(std::to_string(seq), seq_width, true);
  std::string status = pad(to_db(step.status), 8);
  std::string kind = pad(to_db(step.kind), 7);
  char att[16];
  std::snprintf(att, sizeof att, "%3u", step.attempt);
  std::string took_text = took.ms ? format_duration(*took.ms) : std::string("-");
  std::string head = "  " + number + "  " + status + kind + att + "  " + pad(took_text, 7, true) + "  ";
  std::string rest = key.str();
  if (step.error_class) rest += " (" + std::string(to_db(*step.error_class)) + ")";
  if (took.resumed) rest += " (resumed)";
  // The width is measured on the uncoloured head, and the key part gets the remaining columns.
  // When the head alone fills the width, room is 0 and fit returns an empty key.
  size_t room = out.width() > display_width(head) ? out.width() - display_width(head) : 0;
  std::string first = "  " + number + "  " + out.paint(status, status_color(step.status)) + kind + att + "  " +
                      pad(took_text, 7, true) + "  " + fit(rest, room);

  // Payload lines are indented by the two leading spaces, the seq column, and six more.
  const std::string indent(2 + seq_width + 6, ' ');
  std::vector<std::string> lines{first};
  if (payload.undecodable) {
    std::string text = "undecodable payload (" + std::to_string(payload.size) +
                       " bytes: " + hex_preview(*step.payload) + ")";
    lines.push_back(out.paint(fit(indent + text, out.width()), Color::Red));
  } else if (step.payload) {
    std::string text = indent + "payload " + payload.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    lines.push_back(out.paint(fit(text, out.width()), Color::Dim));
  }
  return lines;
}

}  // namespace trov_cli

#include "trov_cli/journal_view.h"

#include <cstdio>

#include "trov_journal/payload.h"

namespace trov_cli {

using namespace trov_journal;

namespace {

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Color status_color(StepStatus s) {
  switch (s) {
    case StepStatus::Ok: return Color::Green;
    case StepStatus::Error: return Color::Red;
    case StepStatus::Running: return Color::Yellow;
  }
  return Color::None;
}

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

Json flow_json(const FlowDescriptor& flow) {
  Json j = Json::object();
  j["args_hash"] = flow.args_hash;
  j["code_hash"] = optional_text(flow.code_hash);
  j["created_at"] = flow.created_at;
  j["entrypoint"] = flow.entrypoint;
  j["flow_id"] = flow.flow_id.str();
  j["status"] = std::string(to_db(flow.status));
  j["updated_at"] = flow.updated_at;
  return j;
}

DecodedPayload decode_step_payload(const StepOutcome& step) {
  DecodedPayload out;
  if (!step.payload) return out;
  out.size = step.payload->size();
  if (auto v = decode_payload(*step.payload)) {
    out.value = std::move(*v);
  } else {
    out.undecodable = true;
  }
  return out;
}

Json step_json(const StepKey& key, const StepOutcome& step, const DecodedPayload& payload) {
  Json j = Json::object();
  j["attempt"] = step.attempt;
  j["ended_at"] = step.ended_at ? Json(*step.ended_at) : Json(nullptr);
  j["kind"] = std::string(to_db(step.kind));
  j["payload"] = payload.value;
  j["started_at"] = step.started_at;
  j["status"] = std::string(to_db(step.status));
  j["step_key"] = key.str();
  return j;
}

std::vector<std::string> step_lines(const StepKey& key, const StepOutcome& step,
                                    const DecodedPayload& payload, const Output& out) {
  std::string status = pad(to_db(step.status), 8);
  std::string kind = pad(to_db(step.kind), 7);
  char att[16];
  std::snprintf(att, sizeof att, "%3u", step.attempt);
  std::string took = step.ended_at && *step.ended_at >= step.started_at
                         ? format_duration(static_cast<uint64_t>(*step.ended_at - step.started_at))
                         : std::string("-");
  std::string head = "  " + status + kind + att + "  " + pad(took, 7, true) + "  ";
  std::string rest = key.str();
  if (step.error_class) rest += " (" + std::string(to_db(*step.error_class)) + ")";
  size_t room = out.width() > display_width(head) ? out.width() - display_width(head) : 0;
  std::string first = "  " + out.paint(status, status_color(step.status)) + kind + att + "  " +
                      pad(took, 7, true) + "  " + fit(rest, room);

  std::vector<std::string> lines{first};
  if (payload.undecodable) {
    std::string text = "undecodable payload (" + std::to_string(payload.size) +
                       " bytes: " + hex_preview(*step.payload) + ")";
    lines.push_back(out.paint(fit("      " + text, out.width()), Color::Red));
  } else if (step.payload) {
    std::string text = "      payload " + payload.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    lines.push_back(out.paint(fit(text, out.width()), Color::Dim));
  }
  return lines;
}

}  // namespace trov_cli
